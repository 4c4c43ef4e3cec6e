// Helpers the sign-in sources share; private to the area.
#pragma once

#include "auth/signin.hpp"
#include "strings/utf8.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::auth::detail {

using strings::utf8_lossy;

// Equal in length and in every byte; the time taken does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// `save_session` on the manager's session and store.
std::expected<void, AuthCommandError> save_for(const AuthManager& manager, std::string_view token,
                                               std::string_view expires_at, std::optional<std::string_view> email,
                                               std::string_view provider, std::optional<std::string_view> first_name,
                                               std::optional<std::string_view> last_name);

// The same on `blocking` (the runtime's blocking pool; inline when none): the store waits on the keyring.
asio::awaitable<std::expected<void, AuthCommandError>> save_off_workers(
    asio::any_io_executor blocking, const AuthManager& manager, std::string token, std::string expires_at,
    std::optional<std::string> email, std::string provider, std::optional<std::string> first_name,
    std::optional<std::string> last_name);

// `Settings::device_id` on `blocking` (inline when none): the first call saves the settings file, with its fsync.
// A failure is the command's `Settings` error ("store: " and the store's text).
asio::awaitable<std::expected<std::string, AuthCommandError>> device_id_off_workers(asio::any_io_executor blocking,
                                                                                    settings::Settings settings);

}  // namespace nuvek::auth::detail
