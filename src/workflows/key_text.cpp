#include "workflows/key_text.hpp"

#include "strings/utf8.hpp"
#include "strings/white_space.hpp"

namespace nuvek::workflows::keytext {
std::optional<std::size_t> utf16_units(std::string_view s) { return strings::utf16_units(s); }

std::string_view trim_white(std::string_view s) {
  std::size_t first = s.size(), last_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    auto cp = strings::decode_utf8(s, i);
    if (cp && strings::is_white_space(*cp)) continue;
    if (first == s.size()) first = at;
    last_end = i;
  }
  if (first == s.size()) return s.substr(s.size());
  return s.substr(first, last_end - first);
}

}  // namespace nuvek::workflows::keytext
