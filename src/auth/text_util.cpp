#include "auth/text_util.hpp"

#include "platform/random.hpp"

#include <array>
#include <cstddef>

namespace nuvek::auth::detail {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The sequence's length and the range allowed for its second byte (the later ones are 80..BF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      const unsigned char b = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;  // the well-formed prefix counts as one ill-formed sequence
    }
    i += k;
  }
  return out;
}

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
  std::array<std::byte, 16> b{};
  if (auto r = platform::fill_random(b); !r) return std::unexpected("random: " + r.error());
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned>(b[i]);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0x0f]);
  }
  return out;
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
