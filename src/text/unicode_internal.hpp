// Unicode helpers over UTF-8 text shared by the text stages (private to src/text), built on src/strings: its
// reader of UTF-8, its White_Space, trimming and repair of ill-formed text; here only what needs ICU's tables.
// Offsets are byte offsets; ill-formed bytes read as U+FFFD one byte at a time, so every helper is total.
#pragma once
#include "strings/white_space.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::text::uni {

// Decodes the code point at byte `i` as strings::decode_utf8 does and advances `i` past it; an ill-formed byte
// reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);

bool is_ascii(std::string_view s);

using strings::is_white_space;    // Unicode White_Space
bool is_punctuation(char32_t c);  // general categories Pc, Pd, Ps, Pe, Pi, Pf, Po
bool is_symbol(char32_t c);       // general categories Sm, Sc, Sk, So
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
bool is_uppercase(char32_t c);    // Unicode Uppercase

// Trims code points matching `pred` from both ends (or one end).
template <class Pred>
std::string_view trim_if(std::string_view s, Pred pred, bool front = true, bool back = true) {
  std::size_t i = 0, first = s.size(), last_end = 0;
  bool seen = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (!pred(c)) {
      if (!seen) first = at;
      seen = true;
      last_end = i;
    }
  }
  if (!seen) return front ? s.substr(s.size()) : (back ? s.substr(0, 0) : s);
  const std::size_t b = front ? first : 0;
  const std::size_t e = back ? last_end : s.size();
  return s.substr(b, e - b);
}

// Default full case mappings (root locale).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Normalization Form C; ill-formed input is first repaired as strings::utf8_lossy repairs it.
std::string to_nfc(std::string_view s);

// Byte offsets of the extended grapheme cluster boundaries of `s`, 0 and s.size() included (just {0} for "").
void grapheme_bounds(std::string_view s, std::vector<std::uint32_t>& out);
std::size_t grapheme_count(std::string_view s);

}  // namespace nuvek::text::uni
