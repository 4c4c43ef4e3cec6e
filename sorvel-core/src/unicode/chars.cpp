/*
 * Classifies and lower-cases Unicode text using ICU's character data. The string functions decode
 * UTF-8 one code point at a time and pass each to the per-character helpers, so no result depends
 * on neighbouring characters.
 */
#include "unicode/chars.hpp"

#include "utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

namespace sorvel::unicode {

namespace {

std::int8_t category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

// Lead byte first, then six bits per continuation byte: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// The full lower-case mapping of one character on its own (so no context rule can apply).
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  std::array<UChar, 2> in{};
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in.data(), in_len, 2, static_cast<UChar32>(c), error);
  std::array<UChar, 8> lower{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), in.data(), in_len, "", &status);
  // When the character does not fit UTF-16 or the mapping fails or overflows the buffer, the
  // character is kept unchanged.
  if (error || U_FAILURE(status) || n > static_cast<int32_t>(lower.size())) {
    append_utf8(out, c);
    return;
  }
  // One character may map to several, and each may be a surrogate pair, so the result is read by
  // code point.
  for (int32_t i = 0; i < n;) {
    UChar32 cp = 0;
    U16_NEXT(lower.data(), i, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

bool is_punctuation(char32_t c) {
  switch (category(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION: return true;
    default: return false;
  }
}

// Categories are disjoint: '+' and '$' match here as symbols, '%' and '_' through is_punctuation.
bool is_punct_or_symbol(char32_t c) {
  switch (category(c)) {
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return is_punctuation(c);
  }
}

// Tab and newline are control characters and do not match; the no-break space does.
bool is_space_separator(char32_t c) { return category(c) == U_SPACE_SEPARATOR; }

// Wider than the letter categories: Roman numeral characters count too, decimal digits do not.
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// A capital sigma becomes the ordinary small sigma even at the end of a word, since each character
// is mapped alone.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    // The size check separates an undecodable byte from a longer sequence that decodes to the same
    // value.
    if (d.cp == utf8::kInvalid && d.size == 1) {
      out += text[pos];  // keep stray bytes as they are
    } else {
      append_lower(out, d.cp);
    }
    pos += d.size;
  }
  return out;
}

bool all_punct_or_symbol(std::string_view text) {
  // Empty text is not punctuation, so the anchor search in seam repair stops at a token without
  // text.
  if (text.empty()) {
    return false;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    if (!is_punct_or_symbol(d.cp)) {
      return false;
    }
    pos += d.size;
  }
  return true;
}

}  // namespace sorvel::unicode
