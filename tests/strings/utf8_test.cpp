#include "strings/utf8.hpp"
#include "strings/white_space.hpp"

#include <gtest/gtest.h>

namespace nuvek::strings {
namespace {

TEST(Utf8, StrictFormsAndUtf16Lengths) {
  struct Case {
    std::string text;
    std::optional<size_t> units;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xC3\xA9", 4},
      {"\xE2\x82\xAC", 1},         // U+20AC
      {"\xF0\x9F\x98\x80", 2},     // U+1F600 needs a surrogate pair
      {"\xC0\xAF", std::nullopt},  // overlong "/"
      {"\xE0\x80\xAF", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // beyond U+10FFFF
      {"\xE2\x82", std::nullopt},          // cut off
      {"\x80", std::nullopt},
      {"a\xFF"
       "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_units(c.text), c.units) << testing::PrintToString(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.units.has_value()) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, DecodingSkipsOneByteOfAnIllFormedSequence) {
  std::string s =
      "a\xE2\x82"
      "b";
  size_t i = 0;
  EXPECT_EQ(decode_utf8(s, i), U'a');
  EXPECT_EQ(decode_utf8(s, i), std::nullopt);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(decode_utf8(s, i), std::nullopt);
  EXPECT_EQ(decode_utf8(s, i), U'b');
  EXPECT_EQ(i, s.size());
}

std::string repeated(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Utf8, PeerTextIsBoundedOnACharacterBoundaryWithAMarker) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"short", 16, "short"},
      {std::string(16, 'x'), 16, std::string(16, 'x')},
      {std::string(20, 'x'), 16, std::string(16, 'x') + " \xE2\x80\xA6 [4 more bytes]"},
      // The third euro sign would end past the bound: it is left out whole, never cut inside.
      {euro + euro + euro, 8, euro + euro + " \xE2\x80\xA6 [3 more bytes]"},
      // Ill-formed bytes are shown as U+FFFD, and count as the three bytes they become towards the bound; the
      // marker counts the bytes the peer sent.
      {"ab\xFF"
       "cd",
       5,
       "ab\xEF\xBF\xBD"
       " \xE2\x80\xA6 [2 more bytes]"},
      {"ab\xFF\xFF"
       "cd",
       5,
       "ab\xEF\xBF\xBD"
       " \xE2\x80\xA6 [3 more bytes]"},
      {std::string(2000, '\xFF'), 1024, repeated("\xEF\xBF\xBD", 341) + " \xE2\x80\xA6 [1659 more bytes]"},
      // A cut-off sequence is one U+FFFD, as every peer's text is repaired, and so stays within the bound.
      {"ab\xE2\x82"
       "cd",
       7,
       "ab\xEF\xBF\xBD"
       "cd"},
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    const std::string got = bound_peer_text(c.text, c.limit);
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.text);
    EXPECT_TRUE(valid_utf8(got));
  }
  const std::string big(1 << 20, 'z');
  const std::string bounded = bound_peer_text(big);
  EXPECT_EQ(bounded.substr(0, kPeerTextLimit), big.substr(0, kPeerTextLimit));
  EXPECT_EQ(bounded.substr(kPeerTextLimit),
            " \xE2\x80\xA6 [" + std::to_string(big.size() - kPeerTextLimit) + " more bytes]");
}

// Blank is Unicode white space only: what a sign-in's address or a transcript must not be.
TEST(IsBlank, OnlyWhiteSpaceIsBlankAndAnIllFormedByteIsNot) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n\f\v", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true},  // no-break, ideographic and line separator spaces
      {" a ", false},
      {"\xE2\x80\x8B", false},  // the zero-width space has no White_Space property
      {" \xFF ", false},
      {"\xC0\xA0", false},  // an overlong space is ill-formed, not a space
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << testing::PrintToString(text);
}

}  // namespace
}  // namespace nuvek::strings
