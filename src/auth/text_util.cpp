/*
 * Compares texts without an early exit, and moves two blocking steps of a sign-in, reading the
 * device id and saving the session, onto an executor the caller passes. Each coroutine moves its
 * values into a closure, hands it to `runtime::on_blocking` and awaits the result. The save's
 * closure ends in `save_for`, so direct and off-thread saves share one path and one error form.
 */
#include "auth/text_util_internal.hpp"

#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cstddef>

namespace nuvek::auth::detail {

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Walk the longer text in full whatever the contents; a length difference alone already decides.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Bytes past the end of the shorter text read as 0, so without this start value "a" and "a\0"
  // would come out equal. The loop only ORs bits in, so a 1 set here stays.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::expected<void, AuthCommandError> save_for(const AuthManager& manager, std::string_view token,
                                               std::string_view expires_at, std::optional<std::string_view> email,
                                               std::string_view provider, std::optional<std::string_view> first_name,
                                               std::optional<std::string_view> last_name) {
  if (!manager.store()) {
    return std::unexpected(
        AuthCommandError::session(SessionError{SessionError::Kind::Keychain, "no credential store"}));
  }
  // A copy, because `save_session` takes a mutable session; it shares the manager's record, so the
  // saved data shows there too.
  Session session = manager.session();
  auto saved = save_session(session, *manager.store(), token, expires_at, email, provider, first_name, last_name);
  if (!saved) return std::unexpected(AuthCommandError::session(saved.error()));
  return {};
}

asio::awaitable<std::expected<void, AuthCommandError>> save_off_workers(
    asio::any_io_executor blocking, const AuthManager& manager, std::string token, std::string expires_at,
    std::optional<std::string> email, std::string provider, std::optional<std::string> first_name,
    std::optional<std::string> last_name) {
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  // The closure owns the strings, so the views made from them inside it last for the whole save.
  // The manager is captured by reference and must outlive the await.
  auto save = [&manager, token = std::move(token), expires_at = std::move(expires_at), email = std::move(email),
               provider = std::move(provider), first_name = std::move(first_name), last_name = std::move(last_name),
               view] {
    return save_for(manager, token, expires_at, view(email), provider, view(first_name), view(last_name));
  };
  auto saving = runtime::on_blocking(std::move(blocking), std::move(save));
  co_return co_await std::move(saving);
}

asio::awaitable<std::expected<std::string, AuthCommandError>> device_id_off_workers(asio::any_io_executor blocking,
                                                                                    settings::Settings settings) {
  using Read = std::expected<std::string, AuthCommandError>;
  auto read = [settings = std::move(settings)]() -> Read {
    auto id = settings.device_id();
    if (!id) return std::unexpected(AuthCommandError::settings("store: " + id.error()));
    return std::move(*id);
  };
  auto reading = runtime::on_blocking(std::move(blocking), std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace nuvek::auth::detail
