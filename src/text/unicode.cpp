#include "text/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace nuvek::text::uni {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, at, len, c);
  if (c < 0) {
    i = i + 1;  // one ill-formed byte at a time
    return U'\uFFFD';
  }
  i = static_cast<std::size_t>(at);
  return static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (c == U'\uFFFD' && i == at + 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

bool is_punctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }
bool is_symbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::string_view trim_white(std::string_view s) { return trim_if(s, is_white_space); }
std::string_view trim_white_start(std::string_view s) { return trim_if(s, is_white_space, true, false); }
std::string_view trim_white_end(std::string_view s) { return trim_if(s, is_white_space, false, true); }

namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = from_utf8(s);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  icu::UnicodeString u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

namespace {

[[noreturn]] void icu_broken(const char* what) {
  std::fprintf(stderr, "ICU %s unavailable — broken installation?\n", what);
  std::abort();
}

const icu::Normalizer2& nfc_instance() {
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) icu_broken("NFC normaliser");
    return n;
  }();
  return *nfc;
}

// Creating a break iterator loads rule data; each thread clones the prototype once and keeps it.
icu::BreakIterator& character_iterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) icu_broken("grapheme break iterator");
    return it;
  }();
  thread_local const std::unique_ptr<icu::BreakIterator> mine(prototype->clone());
  if (!mine) icu_broken("grapheme break iterator");
  return *mine;
}

}  // namespace

std::string to_nfc(std::string_view input) {
  const std::string valid = to_valid_utf8(input);
  const icu::Normalizer2& nfc = nfc_instance();
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(valid.data(), static_cast<std::int32_t>(valid.size()));
  if (nfc.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return valid;
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

void grapheme_bounds(std::string_view s, std::vector<std::uint32_t>& out) {
  out.clear();
  out.push_back(0);
  if (s.empty()) return;
  if (is_ascii(s)) {
    // ASCII has no extending characters: every byte is a cluster, except that CR LF stays together.
    for (std::size_t i = 1; i <= s.size(); ++i) {
      if (i < s.size() && s[i - 1] == '\r' && s[i] == '\n') continue;
      out.push_back(static_cast<std::uint32_t>(i));
    }
    return;
  }
  const std::string valid = to_valid_utf8(s);
  // Offsets of an ill-formed text would not map back; such text is rare enough to count per code point there.
  if (valid.size() != s.size() || valid != s) {
    std::size_t i = 0;
    while (i < s.size()) {
      next_code_point(s, i);
      out.push_back(static_cast<std::uint32_t>(i));
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  if (U_FAILURE(status)) icu_broken("UText");
  icu::BreakIterator& it = character_iterator();
  it.setText(ut, status);
  if (U_FAILURE(status)) icu_broken("grapheme break iterator");
  it.first();
  for (std::int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next())
    out.push_back(static_cast<std::uint32_t>(b));
  // Detach the iterator from the UText before closing it.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  it.setText(empty, status);
  utext_close(ut);
  utext_close(empty);
}

std::size_t grapheme_count(std::string_view s) {
  thread_local std::vector<std::uint32_t> bounds;
  grapheme_bounds(s, bounds);
  return bounds.size() - 1;
}

}  // namespace nuvek::text::uni
