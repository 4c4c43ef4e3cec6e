#include "strings/white_space.hpp"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <vector>

namespace nuvek::strings {
namespace {

// The table is written out by hand so that the strings area needs no ICU; this holds it to ICU's White_Space over
// every code point, surrogates included, so a slip in a range or a Unicode version that changed the property shows.
TEST(WhiteSpaceTable, EqualsIcuWhiteSpaceOverEveryCodePoint) {
  std::vector<char32_t> differ;
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool icu = u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
    EXPECT_EQ(icu, u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0);
    if (icu != is_white_space(c)) differ.push_back(c);
    count += is_white_space(c) ? 1 : 0;
  }
  EXPECT_TRUE(differ.empty()) << "first code point that differs: U+" << std::hex << std::uppercase
                              << (differ.empty() ? 0u : static_cast<unsigned>(differ.front())) << std::dec << " ("
                              << differ.size() << " in all)";
  EXPECT_EQ(count, 25);
  EXPECT_FALSE(is_white_space(0x110000));
}

}  // namespace
}  // namespace nuvek::strings
