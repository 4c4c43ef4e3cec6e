#include "workflows/key_text.hpp"

#include "strings/utf8.hpp"

namespace nuvek::workflows::keytext {
namespace {



bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::size_t> utf16_units(std::string_view s) { return strings::utf16_units(s); }

std::string_view trim_white(std::string_view s) {
  std::size_t first = s.size(), last_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    auto cp = strings::decode_utf8(s, i);
    if (cp && is_white_space(*cp)) continue;
    if (first == s.size()) first = at;
    last_end = i;
  }
  if (first == s.size()) return s.substr(s.size());
  return s.substr(first, last_end - first);
}

}  // namespace nuvek::workflows::keytext
