// Every shared text routine on the same ill-formed inputs: the areas that read text (the text stages, the hotkey
// binding, the local recogniser's blank check, the log's settings, key texts, the X11 layer) all answer from these,
// so one table says what each kind of broken byte sequence means everywhere.
#include "strings/ascii.hpp"
#include "strings/utf8.hpp"
#include "strings/white_space.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvek::strings {
namespace {

// The walk of decode_utf8 over the text: each code point in hexadecimal, "?" for each byte it refuses.
std::string walk(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8(s, i);
    if (!out.empty()) out += ' ';
    out += c ? fmt::format("{:X}", static_cast<unsigned>(*c)) : "?";
  }
  return out;
}

// U+FFFD as `utf8_lossy` writes it.
const std::string R = "\xEF\xBF\xBD";

TEST(IllFormedText, EveryRoutineReadsTheSameBytesTheSameWay) {
  struct Case {
    const char* what;
    std::string text;
    std::string walk;      // decode_utf8, byte by byte
    std::string lossy;     // utf8_lossy: one U+FFFD per maximal ill-formed subpart
    bool blank;            // is_blank
    std::string trimmed;   // trim_white_space
    bool has_white_space;  // contains_white_space
  } cases[] = {
      {"well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "61 E9 20AC 1F600",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", false},
      {"truncated two-byte", "\xC3", "?", R, false, "\xC3", false},
      {"truncated three-byte", "\xE2\x82", "? ?", R, false, "\xE2\x82", false},
      {"truncated four-byte", "\xF0\x9F\x98", "? ? ?", R, false, "\xF0\x9F\x98", false},
      {"truncated before a space", "\xC2 ", "? 20", R + " ", false, "\xC2", true},
      {"truncated ideographic space", "\xE3\x80", "? ?", R, false, "\xE3\x80", false},
      {"white space then a truncated one", "\xE2\x80\xA8\xE2\x80", "2028 ? ?", "\xE2\x80\xA8" + R, false, "\xE2\x80",
       true},
      {"overlong slash", "\xC0\xAF", "? ?", R + R, false, "\xC0\xAF", false},
      {"overlong space", "\xC0\xA0", "? ?", R + R, false, "\xC0\xA0", false},
      {"overlong three-byte", "\xE0\x80\xAF", "? ? ?", R + R + R, false, "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xA0", "? ? ? ?", R + R + R + R, false, "\xF0\x80\x80\xA0", false},
      {"high surrogate", "\xED\xA0\x80", "? ? ?", R + R + R, false, "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", "? ? ?", R + R + R, false, "\xED\xBF\xBF", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "? ? ? ?", R + R + R + R, false, "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", "? ? ? ?", R + R + R + R, false, "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", "?", R, false, "\xFF", false},
      {"stray continuation bytes",
       "a\x80\xBF"
       "b",
       "61 ? ? 62", "a" + R + R + "b", false,
       "a\x80\xBF"
       "b",
       false},
      {"spaces around an ill-formed byte", " \xE3\x80\x80\xFF\xE3\x80\x80 ", "20 3000 ? 3000 20",
       " \xE3\x80\x80" + R + "\xE3\x80\x80 ", false, "\xFF", true},
      {"only white space", " \t\xC2\x85\xC2\xA0\xE3\x80\x80", "20 9 85 A0 3000", " \t\xC2\x85\xC2\xA0\xE3\x80\x80",
       true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(c.text), c.walk);
    EXPECT_EQ(valid_utf8(c.text), c.lossy == c.text);
    EXPECT_EQ(utf16_units(c.text).has_value(), c.lossy == c.text);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
    EXPECT_TRUE(valid_utf8(utf8_lossy(c.text)));
    EXPECT_EQ(is_blank(c.text), c.blank);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(trim_white_space(c.text).empty(), c.blank);
    EXPECT_EQ(contains_white_space(c.text), c.has_white_space);
    // The one-sided trims agree with the two-sided one.
    EXPECT_EQ(trim_white_space_end(trim_white_space_start(c.text)), c.trimmed);
    EXPECT_EQ(trim_white_space_start(trim_white_space_end(c.text)), c.trimmed);
    // A quoted head is always well-formed and counts a refused byte as one character.
    EXPECT_TRUE(valid_utf8(utf8_head(c.text, 2)));
  }
}

TEST(Trim, EachSideDropsOnlyItsOwnWhiteSpace) {
  const std::string text = "\xE2\x80\x83 a b\xC2\xA0\n";
  EXPECT_EQ(trim_white_space(text), "a b");
  EXPECT_EQ(trim_white_space_start(text), "a b\xC2\xA0\n");
  EXPECT_EQ(trim_white_space_end(text), "\xE2\x80\x83 a b");
  EXPECT_EQ(trim_white_space_start(" \t "), "");
  EXPECT_EQ(trim_white_space_end(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

// ASCII case touches the 52 letters only: not a byte of UTF-8 text, whatever locale C's tolower would use.
TEST(AsciiCase, OnlyAsciiLettersChange) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string lower = ascii_lower(every), upper = ascii_upper(every);
  for (int b = 0; b < 256; ++b) {
    const bool is_upper = b >= 'A' && b <= 'Z', is_lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(static_cast<unsigned char>(lower[b]), is_upper ? b + 32 : b) << b;
    EXPECT_EQ(static_cast<unsigned char>(upper[b]), is_lower ? b - 32 : b) << b;
  }
  EXPECT_EQ(ascii_lower("Caf\xC3\x89 HTTPS://Host"), "caf\xC3\x89 https://host");

  struct Pair {
    std::string a, b;
    bool equal, less;
  } pairs[] = {
      {"Authorization", "authorization", true, false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false, true},  // "É" and "é" differ: Unicode case is not ASCII's
      {"xn--", "XN--", true, false},
      {"apple", "Banana", false, true},  // folded, "a" < "b"; by bytes "B" would come first
      {"Zebra", "apple", false, false},
      {"abc", "ABCD", false, true},
      {"", "", true, false},
      {"_", "A", false, true},  // "_" (5F) sorts before the folded "a" (61), as in SQLite's NOCASE, not after "A" (41)
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(ascii_iequals(p.a, p.b), p.equal) << p.a << " / " << p.b;
    EXPECT_EQ(ascii_iless(p.a, p.b), p.less) << p.a << " / " << p.b;
  }
}

}  // namespace
}  // namespace nuvek::strings
