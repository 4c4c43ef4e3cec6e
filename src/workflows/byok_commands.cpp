/*
 * Checks, stores, deletes and tries out the user's own provider keys through the key store held in
 * the shared state. A store failure comes back as text with one common prefix. Storing and
 * deleting emit the change event only after the store has accepted the change, so a listener that
 * reads again finds the new state. The test prefers a typed candidate, falls back to the stored
 * key and passes the chosen one to the probe.
 */
#include "workflows/backends/byok_tester.hpp"
#include "workflows/keys.hpp"

#include "runtime/runtime.hpp"
#include "strings/white_space.hpp"

namespace nuvek::workflows {
namespace {

std::string keyring(const std::string& store_error) { return "keyring: " + store_error; }

// The payload names the provider and carries no key text.
std::expected<void, std::string> emit_changed(const platform::AppHandle& app, const domain::ProviderId& provider) {
  return app.emit(kByokChangedEvent, platform::Json(domain::stable_key(provider)));
}

}  // namespace

std::expected<bool, std::string> byok_has_key(const ByokState& state, const domain::ProviderId& provider) {
  auto key = state.keys->get(provider);
  if (!key) return std::unexpected(keyring(key.error()));
  return key->has_value();
}

std::expected<void, std::string> byok_store_key(const ByokState& state, const platform::AppHandle& app,
                                                const domain::ProviderId& provider, std::string_view key) {
  const std::string_view trimmed = strings::trim_white_space(key);
  // Blank input is refused before the store is touched, so a key stored earlier survives it.
  if (trimmed.empty()) return std::unexpected(std::string("key must not be empty"));
  if (auto stored = state.keys->set(provider, trimmed); !stored) return std::unexpected(keyring(stored.error()));
  // An error from this step means that the event failed; the key is already stored by then.
  return emit_changed(app, provider);
}

std::expected<void, std::string> byok_delete_key(const ByokState& state, const platform::AppHandle& app,
                                                 const domain::ProviderId& provider) {
  if (auto removed = state.keys->remove(provider); !removed) return std::unexpected(keyring(removed.error()));
  return emit_changed(app, provider);
}

// The arguments are taken by value because the coroutine may outlive its caller's variables while
// it is suspended.
asio::awaitable<std::expected<ByokTestResult, std::string>> byok_test_key(std::shared_ptr<const ByokState> state,
                                                                          domain::ProviderId provider,
                                                                          std::optional<std::string> candidate) {
  // The key is chosen before the provider is looked at: without any key there is nothing to report on.
  std::string key;
  if (candidate && !strings::trim_white_space(*candidate).empty()) {
    key = std::string(strings::trim_white_space(*candidate));
  } else {
    // The key store blocks for a keyring round trip: read it where the test's requests run, off the workers.
    using Stored = std::expected<std::optional<std::string>, std::string>;
    // The closure has its own copies of the store handle and the provider, so it borrows nothing
    // from this frame while it runs elsewhere.
    auto read = [keys = state->keys, provider] { return keys->get(provider); };
    auto blocking = state->tester ? state->tester->blocking : asio::any_io_executor();
    auto reading = runtime::on_blocking(std::move(blocking), std::move(read));
    Stored stored = co_await std::move(reading);
    // Two layers are unwrapped: the outer one is a failed read, the inner one a read that worked
    // but found no key.
    if (!stored) co_return std::unexpected(keyring(stored.error()));
    if (!*stored) co_return std::unexpected(std::string("no key stored for this provider"));
    key = std::move(**stored);
  }
  auto outcome = co_await backends::probe_key(*state->tester, provider, std::move(key));
  co_return backends::to_result(outcome);
}

}  // namespace nuvek::workflows
