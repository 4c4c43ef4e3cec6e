#pragma once
// Minimal UTF-8 walking for the token-text rules.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvel::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

struct Decoded {
  char32_t cp;
  std::size_t size;  // bytes consumed, at least 1
};

/// Decodes the code point at `pos`; an ill-formed sequence yields U+FFFD consuming one byte.
inline Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + len > s.size()) {
    return {kInvalid, 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      return {kInvalid, 1};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {cp, len};
}

inline bool valid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (d.cp == kInvalid && !(d.size == 3 && s.substr(pos, 3) == "\xEF\xBF\xBD")) {
      return false;
    }
    pos += d.size;
  }
  return true;
}

/// Decodes the code point that ends at `end` (exclusive); returns its start through `start`.
inline char32_t decode_before(std::string_view s, std::size_t end, std::size_t& start) {
  std::size_t p = end - 1;
  std::size_t back = 0;
  while (p > 0 && back < 3 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) {
    --p;
    ++back;
  }
  const Decoded d = decode(s, p);
  if (p + d.size == end) {
    start = p;
    return d.cp;
  }
  start = end - 1;
  return kInvalid;
}

}  // namespace sorvel::utf8
