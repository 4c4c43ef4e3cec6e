/*
 * Checks how stored setting texts turn into paste methods and submit keys. A known spelling parses
 * silently; any other text tried here gives the default and one warning that quotes it. The last
 * test passes two such defaults on to a paste on the virtual desktop, so the fallback also shows
 * in the calls it leads to.
 */
#include <gmock/gmock.h>

#include "harness.hpp"

namespace nuvek::paste::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SettingParsers : public PasteHarness {};

TEST_F(SettingParsers, StoredTextsParseExactly) {
  EXPECT_EQ(parse_paste_method("auto"), PasteMethod::Auto);
  EXPECT_EQ(parse_paste_method("clipboard"), PasteMethod::Clipboard);
  EXPECT_EQ(parse_paste_method("keystroke"), PasteMethod::Keystroke);
  EXPECT_EQ(parse_auto_submit_key("none"), AutoSubmitKey::None);
  EXPECT_EQ(parse_auto_submit_key("enter"), AutoSubmitKey::Enter);
  EXPECT_EQ(parse_auto_submit_key("ctrlEnter"), AutoSubmitKey::CtrlEnter);
  EXPECT_EQ(parse_auto_submit_key("tab"), AutoSubmitKey::Tab);
  for (auto m : {PasteMethod::Auto, PasteMethod::Clipboard, PasteMethod::Keystroke}) {
    EXPECT_EQ(parse_paste_method(to_string(m)), m);
  }
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(SettingParsers, UnknownTextsFallBackWithTheValueQuotedAndEscaped) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const auto& c : std::vector<Case>{{"Clipboard", "\"Clipboard\""},
                                         {"", "\"\""},
                                         {"a\"b\\c", "\"a\\\"b\\\\c\""},
                                         {"x\ny\t\x01", "\"x\\ny\\t\\u{1}\""},
                                         {"énter", "\"énter\""}}) {
    // Warnings add up across the loop, and ElementsAre accepts exactly the two of this case.
    logged.clear();
    EXPECT_EQ(parse_paste_method(c.text), PasteMethod::Auto) << c.text;
    EXPECT_EQ(parse_auto_submit_key(c.text), AutoSubmitKey::None) << c.text;
    EXPECT_THAT(
        warnings(),
        ElementsAre("nuvek_core::paste::types: unknown pasteMethod value " + c.quoted + ", falling back to auto",
                    "nuvek_core::paste::types: unknown autoSubmitKey value " + c.quoted + ", falling back to none"));
  }
}

TEST_F(SettingParsers, WrongCaseMethodStillPastesThroughTheClipboard) {
  // Neither capitalised text matches, so this pastes with Auto and None.
  ASSERT_TRUE(paste("hi", false, parse_paste_method("Keystroke"), parse_auto_submit_key("Enter")));
  run_for();
  EXPECT_EQ(lines().front(), "0 clipboard.write_text \"hi\"");
  // A submit key would have added calls at 180 ms, after this drop.
  EXPECT_EQ(lines().back(), "30 keys.drop") << "no submit key for an unknown key value";
}

}  // namespace
}  // namespace nuvek::paste::testing
