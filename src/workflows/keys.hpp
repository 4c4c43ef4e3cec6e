// Provider API keys that the user brings: one credential-store entry per provider, the managed state of the key
// commands, and the connection test of a key. A key never appears in a log line, an error text or a reply.
#pragma once

#include "domain/provider.hpp"
#include "net/http.hpp"
#include "platform/credentials.hpp"
#include "platform/shell.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::workflows {

namespace asio = boost::asio;

// The credential-store service under which every provider key is kept; the account is the provider's stable key.
inline constexpr std::string_view kByokService = "app.nuvek.byok";

// The credential store's limits on the target system, checked before every call so that what works here works
// there. Lengths are UTF-8 bytes, except the secret's, which counts its UTF-16 encoding.
inline constexpr std::size_t kMaxAccountBytes = 513;
inline constexpr std::size_t kMaxTargetNameBytes = 32767;
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

// The store's name of an entry: the account, a full stop, the service ("openai.app.nuvek.byok").
std::string keychain_target_name(std::string_view account);

// Where the workflow router learns whether a provider has a key. A failing store reads as no key.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::optional<std::string> lookup(const domain::ProviderId& provider) const = 0;
};

// A stateless handle on the shared credential store; nothing is cached, every call is one store operation.
// Errors are the store's own texts (the commands put "keyring: " before them).
class KeychainStore final : public KeySource {
 public:
  explicit KeychainStore(std::shared_ptr<platform::CredentialStore> store);

  // Creates or replaces the entry; the key is stored exactly as given.
  std::expected<void, std::string> set(const domain::ProviderId& provider, std::string_view key) const;
  // The stored key unchanged, or none when there is no entry.
  std::expected<std::optional<std::string>, std::string> get(const domain::ProviderId& provider) const;
  // Deleting a key that is not there succeeds.
  std::expected<void, std::string> remove(const domain::ProviderId& provider) const;
  // True for every stored entry, an empty one too; a failure reads as false.
  bool has(const domain::ProviderId& provider) const;
  // The key, or none when there is none or the store fails.
  std::optional<std::string> lookup(const domain::ProviderId& provider) const override;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

// The providers' public API base addresses: https, the host, no path and no trailing slash (the probes append
// paths that begin with "/v1/"). The defaults are settings of the build; tests point them elsewhere.
struct ByokProviderBases {
  std::string openai;
  std::string anthropic;
  std::string deepgram;
  std::string elevenlabs;
};
ByokProviderBases default_byok_provider_bases();

inline constexpr std::chrono::milliseconds kKeyTestTimeout{6000};

// What the key test needs to reach the providers. The one client has no overall limit; each probe sets its own.
struct ByokTester {
  std::string openai_base;
  std::string anthropic_base;
  std::string deepgram_base;
  std::string elevenlabs_base;
  // Why the HTTP layer could not start, when it could not: every probe then ends with that text.
  std::expected<net::HttpClient, std::string> client = std::unexpected(std::string("no HTTP client"));
  asio::any_io_executor blocking;                       // where the requests run
  std::chrono::milliseconds timeout = kKeyTestTimeout;  // from connecting until the body has been read
};

ByokTester byok_provider_endpoints(asio::any_io_executor blocking,
                                   ByokProviderBases bases = default_byok_provider_bases());

// The managed state of the key commands and the key test; built once at start-up.
struct ByokState {
  ByokState(std::shared_ptr<KeychainStore> keys, std::shared_ptr<const ByokTester> tester);
  // Builds the tester (and its client) over the default addresses.
  ByokState(std::shared_ptr<KeychainStore> keys, asio::any_io_executor blocking);

  std::shared_ptr<KeychainStore> keys;  // the same instance as the managed KeychainStore
  std::shared_ptr<const ByokTester> tester;
};

// ---- The key commands' bodies ----------------------------------------------------------------------------------

inline constexpr std::string_view kByokChangedEvent = "byok_changed";

// Whether a key is stored; fails with "keyring: " and the store's text.
std::expected<bool, std::string> byok_has_key(const ByokState& state, const domain::ProviderId& provider);
// Trims the key (Unicode white space at both ends), refuses an empty one with "key must not be empty", stores it
// and emits "byok_changed" with the provider's stable key. An emission failure is returned (the key stays).
std::expected<void, std::string> byok_store_key(const ByokState& state, const platform::AppHandle& app,
                                                const domain::ProviderId& provider, std::string_view key);
// Deletes the key (none stored is success) and emits "byok_changed" as above.
std::expected<void, std::string> byok_delete_key(const ByokState& state, const platform::AppHandle& app,
                                                 const domain::ProviderId& provider);

// The verdict of a key test: ok with no message, or not ok with the reason shown to the user.
struct ByokTestResult {
  bool ok = false;
  std::optional<std::string> message;
  bool operator==(const ByokTestResult&) const = default;
};

inline auto declaration(boundary::Tag<ByokTestResult>) {
  return boundary::record("BYOKTestResult", "nuvek_core::ipc::byok",
                          boundary::fields(boundary::field(&ByokTestResult::ok, "ok"),
                                           boundary::field(&ByokTestResult::message, "message")));
}

// The reply of "byok_get_status".
struct ByokStatus {
  bool has_key = false;
};

inline auto declaration(boundary::Tag<ByokStatus>) {
  return boundary::record("BYOKStatus", "nuvek_core::ipc::byok",
                          boundary::fields(boundary::field(&ByokStatus::has_key, "has_key")));
}

// Tests the trimmed candidate, or the stored key when the candidate is absent or blank, with one request to the
// provider. Fails only with "no key stored for this provider" or "keyring: " and the store's text; every
// provider-side or network problem is a verdict.
asio::awaitable<std::expected<ByokTestResult, std::string>> byok_test_key(std::shared_ptr<const ByokState> state,
                                                                          domain::ProviderId provider,
                                                                          std::optional<std::string> candidate);

}  // namespace nuvek::workflows
