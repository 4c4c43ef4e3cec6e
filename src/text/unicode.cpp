/*
 * Classifies, case-maps, normalises and segments UTF-8 text with ICU's tables. Case mapping goes
 * through a UTF-16 string and back, while normalisation and segmentation work on the UTF-8 bytes,
 * which keeps grapheme boundaries as byte offsets into the caller's text. ASCII input bypasses ICU
 * for case mapping and segmentation. The normaliser and the prototype break iterator are set up on
 * first use and kept; if ICU cannot supply them the process aborts, so callers have no such error
 * to handle.
 */
#include "text/unicode_internal.hpp"

#include "strings/ascii.hpp"
#include "strings/utf8.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace nuvek::text::uni {

char32_t next_code_point(std::string_view s, std::size_t& i) { return strings::decode_utf8(s, i).value_or(U'\uFFFD'); }

bool is_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

// The macro turns the character's general category into a single bit, so one AND tests it against
// the whole group of categories.
bool is_punctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }
bool is_symbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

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
  // For ASCII the root mappings are the plain A-Z ones, so this gives the same result without two
  // conversions.
  if (is_ascii(s)) return strings::ascii_lower(s);
  icu::UnicodeString u = from_utf8(s);
  // The root locale keeps the result independent of the user's system: under Turkish rules "I"
  // would become a dotless "ı", and keys compared after lowering would no longer agree.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) return strings::ascii_upper(s);
  icu::UnicodeString u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

namespace {

[[noreturn]] void icu_broken(const char* what) {
  std::fprintf(stderr, "ICU %s unavailable — broken installation?\n", what);
  std::abort();
}

// ICU owns the normaliser, so it is held by a plain pointer and must not be deleted. It is
// immutable and can be shared between threads.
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
  // A break iterator carries its text and position, so threads cannot share one.
  thread_local const std::unique_ptr<icu::BreakIterator> mine(prototype->clone());
  if (!mine) icu_broken("grapheme break iterator");
  return *mine;
}

}  // namespace

std::string to_nfc(std::string_view input) {
  const std::string valid = strings::utf8_lossy(input);
  const icu::Normalizer2& nfc = nfc_instance();
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(valid.data(), static_cast<std::int32_t>(valid.size()));
  // Text already in NFC, the usual case, is returned without building a second string.
  if (nfc.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return valid;
  // ICU functions do nothing when handed a failed status, so an error from the check above must
  // not reach the normalising call.
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc.normalizeUTF8(0, piece, sink, nullptr, status);
  // On failure the caller still gets well-formed text, only not normalised.
  if (U_FAILURE(status)) return valid;
  return out;
}

void grapheme_bounds(std::string_view s, std::vector<std::uint32_t>& out) {
  out.clear();
  // With this leading 0, n clusters give n + 1 offsets, which grapheme_count relies on when it
  // subtracts one.
  out.push_back(0);
  if (s.empty()) return;
  if (is_ascii(s)) {
    // ASCII has no extending characters: every byte is a cluster, except that CR LF stays together.
    for (std::size_t i = 1; i <= s.size(); ++i) {
      // No boundary falls between CR and LF: "a\r\nb" gives 0, 1, 3, 4, which is three clusters.
      if (i < s.size() && s[i - 1] == '\r' && s[i] == '\n') continue;
      out.push_back(static_cast<std::uint32_t>(i));
    }
    return;
  }
  // Offsets of an ill-formed text would not map back; such text is rare enough to count per code point there.
  if (!strings::valid_utf8(s)) {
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
  // The boundary at 0 is already in the list, so the value returned here is dropped and the loop
  // starts from the next one.
  it.first();
  for (std::int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next())
    out.push_back(static_cast<std::uint32_t>(b));
  // Detach the iterator from the UText before closing it.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  // The iterator lives on in its thread after this call, so it must not go on referring to the
  // caller's bytes.
  it.setText(empty, status);
  utext_close(ut);
  utext_close(empty);
}

std::size_t grapheme_count(std::string_view s) {
  // Kept per thread so that repeated counts reuse the buffer's capacity.
  thread_local std::vector<std::uint32_t> bounds;
  grapheme_bounds(s, bounds);
  return bounds.size() - 1;
}

}  // namespace nuvek::text::uni
