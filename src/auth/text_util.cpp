#include "auth/text_util.hpp"

#include "platform/random.hpp"

#include <array>
#include <cstddef>

namespace nuvek::auth::detail {



bool constant_time_equal(std::string_view a, std::string_view b) {
  // Walk the longer text in full whatever the contents; a length difference alone already decides.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::expected<std::string, std::string> new_uuid_v4() {
  auto id = platform::random_uuid_v4();
  if (!id) return std::unexpected("random: " + id.error());
  return id;
}

std::expected<void, AuthCommandError> save_for(const AuthManager& manager, std::string_view token,
                                               std::string_view expires_at, std::optional<std::string_view> email,
                                               std::string_view provider, std::optional<std::string_view> first_name,
                                               std::optional<std::string_view> last_name) {
  if (!manager.store()) {
    return std::unexpected(AuthCommandError::session(
        SessionError{SessionError::Kind::Keychain, "no credential store"}));
  }
  Session session = manager.session();
  auto saved = save_session(session, *manager.store(), token, expires_at, email, provider, first_name, last_name);
  if (!saved) return std::unexpected(AuthCommandError::session(saved.error()));
  return {};
}

}  // namespace nuvek::auth::detail
