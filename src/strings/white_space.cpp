#include "strings/white_space.hpp"

#include "strings/utf8.hpp"

namespace nuvek::strings {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text, i);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

namespace {

// The bounds of the text between its leading and its trailing white space: [first, last_end).
struct Inner {
  std::size_t first;
  std::size_t last_end;
};

Inner inner_of(std::string_view text) {
  // All white space (or nothing): the start keeps none of it, and neither does the end.
  Inner inner{text.size(), 0};
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto c = decode_utf8(text, i);
    if (c && is_white_space(*c)) continue;
    if (!seen) inner.first = at;
    seen = true;
    inner.last_end = i;
  }
  return inner;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const Inner inner = inner_of(text);
  if (inner.first >= inner.last_end) return text.substr(text.size());
  return text.substr(inner.first, inner.last_end - inner.first);
}

std::string_view trim_white_space_start(std::string_view text) { return text.substr(inner_of(text).first); }

std::string_view trim_white_space_end(std::string_view text) { return text.substr(0, inner_of(text).last_end); }

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text, i);
    if (c && is_white_space(*c)) return true;
  }
  return false;
}

}  // namespace nuvek::strings
