/*
 * Checks the removal of filler words through clean_fillers and then the tables and patterns behind
 * it. The language code must name a table exactly; otherwise the text comes back untouched. For a
 * known language the text is normalised, fillers and listed phrases are cut together with their
 * commas, and in some languages runs of a repeated word are collapsed. The pattern map is built on
 * first use and shared by later calls, so the last test starts a fresh process to watch threads
 * meet at that moment.
 */
#include "text/filler_cleaner_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "text/text.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {
namespace {

// The language must not be null, because the test body turns it into a string_view, which measures
// its length.
struct Case {
  const char* language;
  std::string input;
  std::string expected;
};

// The quotes make leading and trailing white space visible in a failure message.
void PrintTo(const Case& c, std::ostream* os) { *os << c.language << ": '" << c.input << "'"; }

class CleanFillers : public ::testing::TestWithParam<Case> {};

TEST_P(CleanFillers, GivesExpectedText) {
  const Case& c = GetParam();
  EXPECT_EQ(clean_fillers(c.input, std::string_view(c.language)), c.expected);
}

// Three equal words collapse and two do not: "no no" stays, "so so so" becomes "so". The first
// word gives the spelling and the last its closing mark, so "No, no, no!" ends as "No!". A phrase
// such as "kind of" goes when it stands between commas and stays in plain running text. Removing
// "um" from "a, um, b" takes both commas along.
INSTANTIATE_TEST_SUITE_P(
    English, CleanFillers,
    ::testing::Values(
        Case{"en", "Um, I think, uh, we should go.", "I think we should go."},
        Case{"en", "So um I think", "So I think"}, Case{"en", "I think, uh.", "I think."},
        Case{"en", "I think, uh. ", "I think, uh."},  // white space after the mark stops the end pattern
        Case{"en", "It was, kind of, weird.", "It was, weird."},
        Case{"en", "it was kind of weird", "it was kind of weird"},
        Case{"en", "Well, I mean, it works.", "Well, it works."}, Case{"en", "the the the plan", "the plan"},
        Case{"en", "No, no, no!", "No!"}, Case{"en", "(the the the)", "(the)"},
        Case{"en", "$5 $5 $5 total", "$5 total"},  // symbols are not affixes: no doubled "$"
        Case{"en", "so, so, so", "so,"}, Case{"en", "I said no no", "I said no no"},
        Case{"en", "it was so so so good", "it was so good"},
        Case{"en", "a  a a", "a a a"},  // the empty piece between two spaces breaks the run
        Case{"en", "Uh...", ""}, Case{"en", "um", ""}, Case{"en", "Hmm hmm hmm.", ""},
        Case{"en", "Wait... what??", "Wait. what?"}, Case{"en", "Really?!", "Really?!"},
        Case{"en", "Umbrella um, yes", "Umbrella yes"}, Case{"en", "I, um,, think", "I, think"},
        Case{"en", "a, um, b", "a b"}, Case{"en", "UHHH okay", "okay"}, Case{"en", "Hello  world ...", "Hello world."},
        Case{"en", "Line one.\nLine two, and three.", "Line one. Line two, and three."},
        Case{"en", "one\ntwo", "one\ntwo"},  // fewer than three pieces: the line break stays
        Case{"en", "  leading um stays trimmed", "leading stays trimmed"},
        // White space is Unicode's White_Space: a thin space separates, U+180E (a format character) does not.
        Case{"en", "a\u2009um b", "a b"}, Case{"en", "a\u180Eum b", "a\u180Eum b"},
        Case{"en", "I think,\u180Euh.", "I think,\u180Euh."}, Case{"en", "so\u3000um\u3000yes", "so yes"}));

// Each language brings its own words, and some also bring phrases, such as "du coup" or "o sea".
// Korean shows two rules apart: its line breaks and repeats stay, yet the space before the full
// stop is still removed.
INSTANTIATE_TEST_SUITE_P(
    OtherLanguages, CleanFillers,
    ::testing::Values(
        Case{"de", "Äh, ich weiß nicht.", "ich weiß nicht."},  // no re-capitalisation
        // Decomposed input is normalised first: "a" + U+0308 is "ä".
        Case{"de", "Ich a\xCC\x88hm glaube", "Ich glaube"}, Case{"uk", "Ну, я е-е думаю.", "я думаю."},
        Case{"pt", "Eu tipo assim acho", "Eu acho"}, Case{"pl", "To jest tak jakby dobre", "To jest dobre"},
        Case{"fr", "Alors, du coup, on y va.", "Alors, on y va."}, Case{"es", "Pues, o sea, no.", "Pues, no."},
        Case{"tr", "Ben ııı gidiyorum", "Ben gidiyorum"}, Case{"ja", "えーと、今日は雨です。", "今日は雨です。"},
        // The letter guards apply to scripts without spaces too: a filler touching a letter stays.
        Case{"ja", "今日はまあ、雨です。", "今日はまあ、雨です。"}, Case{"ja", "なんかの話", "なんかの話"},
        Case{"ko", "음 오늘은 좋아요", "오늘은 좋아요"}, Case{"zh", "我，呃，想去。", "我 想去。"},
        Case{"vi", "ờ tôi nghĩ", "tôi nghĩ"}, Case{"ar", "يعني أنا هنا", "أنا هنا"},
        // No collapsing in the languages without it; line breaks stay there.
        Case{"ja", "はい はい はい", "はい はい はい"}, Case{"ko", "네\n네\n네 .", "네\n네\n네."},
        // Collapsing languages join every piece with one space.
        Case{"de", "ja\tja\nja gut", "ja gut"}));

// The sample has outer spaces, a tab, a doubled space and fillers, so trimming or cleaning of any
// kind would show. Upper case and region suffixes are not resolved: "EN" and "en-US" count as
// unknown, just like no language at all.
TEST(CleanFillersUnsupported, ReturnsTextByteForByte) {
  const std::string text = "  Um, uh...  hello\t";
  for (const std::optional<std::string_view> lang :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"auto"}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"EN"}, std::optional<std::string_view>{"en-US"},
        std::optional<std::string_view>{"nl"}}) {
    EXPECT_EQ(clean_fillers(text, lang), text) << (lang ? *lang : "(none)");
  }
}

// Text with words loses its outer white space, but text of nothing else is returned as it came and
// not reduced to an empty string.
TEST(CleanFillersUnsupported, WhiteSpaceOnlyTextIsUnchanged) {
  EXPECT_EQ(clean_fillers(" \n\t ", "en"), " \n\t ");
  EXPECT_EQ(clean_fillers("", "en"), "");
}

// A plain TEST does not use the fixture class of the same name. The parameterised cases are
// registered under names with a prefix, such as English/CleanFillers, so the suites do not clash.
TEST(CleanFillers, TextWithoutFillersComesBackByteForByte) {
  // The texts are also run under the other two languages, so one language's words must not damage
  // another's sentence.
  for (const char* text : {"We should ship the release on Friday.", "Ich glaube, das ist gut.", "今日は雨です。"})
    for (const char* lang : {"en", "de", "ja"}) EXPECT_EQ(clean_fillers(text, std::string_view(lang)), text);
}

TEST(CleanFillers, IllFormedUtf8NeverFails) {
  const std::string bad = "um \xFF\xFE hello";
  // Each of the two invalid bytes becomes one U+FFFD, and the filler before them is still found
  // and removed.
  EXPECT_EQ(clean_fillers(bad, "en"), "\xEF\xBF\xBD\xEF\xBF\xBD hello");
}

TEST(FillerTables, LookupIsExact) {
  EXPECT_NE(filler_table_for_language("en"), nullptr);
  EXPECT_NE(filler_table_for_language("ar"), nullptr);
  // The single "e" guards against a prefix match, and the empty code against a fallback to some
  // default table.
  for (const char* code : {"EN", "en-US", "auto", "", "e", "nl"}) EXPECT_EQ(filler_table_for_language(code), nullptr);
  // Adding or removing a language means changing this number and the map size checked further
  // down.
  ASSERT_EQ(filler_tables().size(), 15u);
}

// The input is brought to NFC before matching, so a table string in decomposed form could never
// match anything.
TEST(FillerTables, StringsAreInNfc) {
  for (const FillerTable& t : filler_tables()) {
    for (std::string_view w : t.words) EXPECT_EQ(uni::to_nfc(w), w) << t.code;
    for (std::string_view w : t.phrases) EXPECT_EQ(uni::to_nfc(w), w) << t.code;
  }
}

// Longest first lets "uhhh" be tried before "uh". Words of equal length keep their table order, so
// this expected string also depends on how the English table is arranged.
TEST(FillerPatterns, EnglishWordsSortLongestFirstStably) {
  EXPECT_EQ(filler_alternation(filler_table_for_language("en")->words),
            "uhhh|uhm|umm|uhh|hmm|mmm|ehh|erm|uh|um|ah|hm|mm|mh|eh|er");
  EXPECT_EQ(escape_pattern("a.b|c(d)$"), "a\\.b\\|c\\(d\\)\\$");
  // Neither the hyphen nor the Cyrillic letters are escaped; outside a character class a hyphen
  // has no special meaning.
  EXPECT_EQ(escape_pattern("е-е"), "е-е");
}

TEST(FillerPatterns, EveryLanguageCompilesWithPhrasesWhereListed) {
  const FillerPatternMap& map = filler_patterns();
  ASSERT_EQ(map.size(), 15u);
  for (const FillerTable& t : filler_tables()) {
    const auto it = map.find(t.code);
    // Asserted, not expected, because the next line dereferences the iterator.
    ASSERT_NE(it, map.end()) << t.code;
    // A language without phrases has no phrase pattern. An alternation built from an empty list
    // would match the empty string.
    EXPECT_EQ(it->second.phrase.has_value(), !t.phrases.empty()) << t.code;
  }
}

TEST(CleanFillersConcurrency, FirstUseFromManyThreadsAgrees) {
  // Run in a fresh process so the pattern map is really built on first use here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation inside the child process would not reach the parent, so the outcome
  // travels as the exit code: 1 if any thread got another text, 0 if all agree. The empty pattern
  // accepts whatever the child writes to stderr.
  EXPECT_EXIT(
      {
        std::vector<std::string> results(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
          threads.emplace_back([&results, i] { results[i] = clean_fillers("Um, I think, uh, we should go.", "en"); });
        for (auto& t : threads) t.join();
        for (const auto& r : results)
          if (r != "I think we should go.") std::exit(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvek::text
