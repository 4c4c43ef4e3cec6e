#include "workflows/keys.hpp"

#include "strings/utf8.hpp"

#include <fmt/format.h>

#ifndef NUVEK_OPENAI_BASE_URL
#error "the providers' base addresses must be defined by the build (NUVEK_OPENAI_BASE_URL and the others)"
#endif

namespace nuvek::workflows {
namespace {

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

std::string invalid(std::string_view attribute, std::string_view why) {
  return fmt::format("Attribute {} is invalid: {}", attribute, why);
}

// Opening an entry: the names the store would be given. A NUL would end the name early on the target system and
// name another entry.
std::expected<std::string, std::string> open_entry(const domain::ProviderId& provider) {
  std::string account = domain::stable_key(provider);
  if (account.size() > kMaxAccountBytes) return std::unexpected(too_long("user", kMaxAccountBytes));
  if (keychain_target_name(account).size() > kMaxTargetNameBytes)
    return std::unexpected(too_long("target", kMaxTargetNameBytes));
  if (account.find('\0') != std::string::npos) return std::unexpected(invalid("user", "contains a NUL character"));
  if (!strings::utf16_units(account)) return std::unexpected(invalid("user", "not UTF-8 text"));
  return account;
}

}  // namespace

std::string keychain_target_name(std::string_view account) {
  std::string name(account);
  name += '.';
  name += kByokService;
  return name;
}

KeychainStore::KeychainStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

std::expected<void, std::string> KeychainStore::set(const domain::ProviderId& provider, std::string_view key) const {
  auto account = open_entry(provider);
  if (!account) return std::unexpected(std::move(account.error()));
  auto units = strings::utf16_units(key);
  if (!units) return std::unexpected(invalid("password", "not UTF-8 text"));
  if (*units * 2 > kMaxSecretUtf16Bytes)
    return std::unexpected(too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  return store_->set(kByokService, *account, key);
}

std::expected<std::optional<std::string>, std::string> KeychainStore::get(const domain::ProviderId& provider) const {
  auto account = open_entry(provider);
  if (!account) return std::unexpected(std::move(account.error()));
  auto value = store_->get(kByokService, *account);
  if (value && *value && !strings::utf16_units(**value))
    return std::unexpected(std::string("Data is not UTF-8 encoded"));
  return value;
}

std::expected<void, std::string> KeychainStore::remove(const domain::ProviderId& provider) const {
  auto account = open_entry(provider);
  if (!account) return std::unexpected(std::move(account.error()));
  return store_->remove(kByokService, *account);
}

bool KeychainStore::has(const domain::ProviderId& provider) const {
  auto value = get(provider);
  return value && value->has_value();
}

std::optional<std::string> KeychainStore::lookup(const domain::ProviderId& provider) const {
  auto value = get(provider);
  if (!value) return std::nullopt;
  return std::move(*value);
}

ByokProviderBases default_byok_provider_bases() {
  return {NUVEK_OPENAI_BASE_URL, NUVEK_ANTHROPIC_BASE_URL, NUVEK_DEEPGRAM_BASE_URL, NUVEK_ELEVENLABS_BASE_URL};
}

ByokTester byok_provider_endpoints(asio::any_io_executor blocking, ByokProviderBases bases) {
  net::HttpClientOptions options;
  options.request_timeout = std::chrono::milliseconds(0);  // each probe sets its own limit
  ByokTester t;
  t.openai_base = std::move(bases.openai);
  t.anthropic_base = std::move(bases.anthropic);
  t.deepgram_base = std::move(bases.deepgram);
  t.elevenlabs_base = std::move(bases.elevenlabs);
  t.client = net::HttpClient::create(std::move(options));
  t.blocking = std::move(blocking);
  return t;
}

ByokState::ByokState(std::shared_ptr<KeychainStore> k, std::shared_ptr<const ByokTester> t)
    : keys(std::move(k)), tester(std::move(t)) {}

ByokState::ByokState(std::shared_ptr<KeychainStore> k, asio::any_io_executor blocking)
    : ByokState(std::move(k), std::make_shared<const ByokTester>(byok_provider_endpoints(std::move(blocking)))) {}

}  // namespace nuvek::workflows
