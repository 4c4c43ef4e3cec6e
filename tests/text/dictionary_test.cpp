/*
 * Checks the dictionary stage first as a whole and then piece by piece. Tables of cases go through
 * apply_dictionary: its exact stage replaces spoken forms and notes where it inserted text, and
 * with the fuzzy flag on, a second stage compares windows of the remaining tokens with the
 * entries. The later tests take the helpers on that path alone: splitting, pattern building,
 * candidate keys, Soundex, distance, scoring, affixes and case. The concurrency test is the one
 * place where threads share the pattern cache.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "text/fuzzy_matcher_internal.hpp"
#include "text/replacement_internal.hpp"
#include "text/text.hpp"

namespace nuvek::text {
namespace {

// Rows are filled in by position, so a new field belongs at the end. Exact rows leave out the last
// two values; a row that needs the fuzzy stage must also spell out the threshold, because it comes
// first.
struct DictCase {
  const char* name;
  TextPairs dictionary;
  std::string input;
  std::string expected;
  double threshold = 0.35;
  bool fuzzy = false;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DictCase. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const DictCase& c, std::ostream* os) { *os << c.name; }

class ApplyDictionary : public ::testing::TestWithParam<DictCase> {};

TEST_P(ApplyDictionary, GivesExpectedText) {
  const DictCase& c = GetParam();
  EXPECT_EQ(apply_dictionary(c.input, c.dictionary, c.threshold, c.fuzzy), c.expected);
}

// One letter missing from this ten-letter form gives distance 1 of 10, and both spellings have the
// code K165, so "kubernets" scores 0.1 * 0.3 = 0.03.
const TextPairs kKube = {{"kubernetes", "Kubernetes"}};
// Comparisons with NaN are false, so a check of the form "skip if score > threshold" would let
// every match through. The nan_threshold row expects the text unchanged.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two rows fix the order of work. In longer_entry_first, "new york" (8 characters) claims its text
// before "york" (4) can. In no_chaining, "foo" becomes "bar" and stays so, although "bar" is
// itself an entry. In non_word_edge_needs_word_char the pattern ends in a word boundary after the
// dot, which needs a word character next; "dr. Smith" has a space there.
INSTANTIATE_TEST_SUITE_P(
    Exact, ApplyDictionary,
    ::testing::Values(
        DictCase{"alternatives",
                 {{"gonna|going to", "going to"}},
                 "I'm gonna go, GOING TO go",
                 "I'm going to go, going to go"},
        DictCase{"longer_entry_first",
                 {{"york", "YORK"}, {"new york", "New York"}},
                 "new york and york",
                 "New York and YORK"},
        DictCase{"no_chaining", {{"bar", "baz"}, {"foo", "bar"}}, "foo bar", "bar baz"},
        DictCase{"case_insensitive_literal_insert", kKube, "KUBERNETES", "Kubernetes"},
        DictCase{"whole_word_only", {{"cat", "dog"}}, "concatenate cat", "concatenate dog"},
        DictCase{"non_word_edge_needs_word_char", {{"dr.", "Doctor"}}, "dr. Smith", "dr. Smith"},
        DictCase{"inner_space_exact", {{"new york", "New York"}}, "new  york", "new  york"},
        DictCase{"replacement_is_literal", {{"foo", "$1 \\1 ${0}"}}, "a foo b", "a $1 \\1 ${0} b"},
        DictCase{"empty_replacement_keeps_spaces", {{"basically", ""}}, "it is basically done", "it is  done"},
        DictCase{"separator_only_entries_do_nothing",
                 {{"", "W"}, {"|", "X"}, {"  ", "Y"}, {" | | ", "Z"}},
                 "a b",
                 "a b",
                 0.35,
                 true},
        DictCase{"uncompilable_entry_skipped", {{"\xFF\xFE", "X"}, {"cat", "dog"}}, "cat", "dog"},
        DictCase{"metacharacters_are_literal", {{"a+b", "sum"}, {"a.b", "A"}}, "a+b aab a.b axb", "sum aab A axb"},
        DictCase{"unicode_case_folding", {{"straße", "Straße"}}, "STRAßE", "Straße"},
        // A non-ASCII spoken form can fold onto an ASCII text: long s matches "s", the Kelvin sign "k".
        DictCase{"non_ascii_form_in_ascii_text",
                 {{"\xC5\xBFtop", "halt"},
                  {"\xE2\x84\xAA"
                   "elvin",
                   "K"}},
                 "STOP at 5 kelvin",
                 "halt at 5 K"}));

// The two three-letter rows sit on either side of one score: "cat" against "cab" is 1 of 3, and
// the codes C300 and C100 differ, so 0.333 stays undiscounted. It passes at 0.35 and fails at 0.3.
// In two_word_window the tokens "new" and "yrok" match as the joined key "newyrok", and both are
// replaced together.
INSTANTIATE_TEST_SUITE_P(
    Fuzzy, ApplyDictionary,
    ::testing::Values(
        DictCase{"typo", kKube, "deploy to kubernets now", "deploy to Kubernetes now", 0.35, true},
        DictCase{"all_caps", kKube, "KUBERNETS", "KUBERNETES", 0.35, true},
        DictCase{"affix_kept", kKube, "Kubernets, then", "Kubernetes, then", 0.35, true},
        DictCase{"two_word_window", {{"new york", "New York"}}, "in new yrok city", "in New York city", 0.35, true},
        DictCase{"three_letters_at_default", {{"cab", "CAB"}}, "a cat", "a CAB", 0.35, true},
        DictCase{"three_letters_below", {{"cab", "CAB"}}, "a cat", "a cat", 0.3, true},
        DictCase{"zero_threshold", kKube, "kubernets", "kubernets", 0.0, true},
        DictCase{"nan_threshold", kKube, "kubernets", "kubernets", kNaN, true},
        DictCase{"fuzzy_off", kKube, "kubernets", "kubernets", 0.35, false},
        // The exact stage put "kubernets" there: inserted text is never matched again.
        DictCase{"inserted_text_protected",
                 {{"kube", "kubernets"}, {"kubernetes", "Kubernetes"}},
                 "kube it",
                 "kubernets it",
                 0.35,
                 true},
        // A one-token window beats the two-token window of equal score, so the comma token stays.
        DictCase{"fewer_tokens_win_ties", kKube, "kubernets , ok", "Kubernetes , ok", 0.35, true},
        DictCase{"white_space_only", kKube, " \n ", " \n ", 0.35, true}));

// The dictionary mixes a fuzzy hit, a two-word entry and an entry with alternatives, so the
// threads ask for several patterns at once.
TEST(ApplyDictionaryConcurrency, SharedPatternCacheFromManyThreads) {
  const TextPairs dict = {{"kubernetes", "Kubernetes"}, {"new york", "New York"}, {"gonna|going to", "going to"}};
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run; the rest
  // outlives them and is captured by reference.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        results[i] = apply_dictionary("gonna deploy kubernets in new york", dict, 0.35, true);
    });
  // Joining comes before the results are read, and a thread that is still joinable when destroyed
  // would end the process.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "going to deploy Kubernetes in New York");
}

TEST(SplitAlternatives, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(split_alternatives(" gonna | | "), std::vector<std::string>{"gonna"});
  EXPECT_EQ(split_alternatives("a|b c|"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(split_alternatives("|").empty());
  // Length counts characters, not bytes: "héllo" takes 6 bytes in UTF-8 but counts as 5. This
  // length decides which entry is applied first.
  EXPECT_EQ(max_alternative_len("ab|héllo"), 5u);
  EXPECT_EQ(max_alternative_len(" | "), 0u);
  // Alternatives are sorted longest first: "going to" (8), "a.b" (3), "go" (2). Where alternatives
  // are tried in order, a short form placed first could win over a longer one that begins with it.
  EXPECT_EQ(entry_pattern("go|going to|a.b"), "(?i)\\b(?:going to|a\\.b|go)\\b");
  // An entry with no usable alternative gives no pattern at all. An empty group would match at
  // word boundaries throughout the text.
  EXPECT_FALSE(entry_pattern(" | ").has_value());
}

// The ranges are byte offsets into the output, not the input. The second "foo" starts at 8 in the
// input, but the first insertion is three bytes longer than what it replaced, so its range starts
// at 11.
TEST(ExactDictionary, ProtectedRangesCoverInsertedText) {
  const ExactResult r = apply_exact_dictionary("x foo y foo", {{"foo", "barbaz"}});
  EXPECT_EQ(r.text, "x barbaz y barbaz");
  ASSERT_EQ(r.protected_ranges.size(), 2u);
  EXPECT_EQ(r.text.substr(r.protected_ranges[0].start, r.protected_ranges[0].end - r.protected_ranges[0].start),
            "barbaz");
  EXPECT_EQ(r.protected_ranges[1].start, 11u);
}

// Four entries give two candidates, since the separator-only and the punctuation-only one leave no
// key. Positions in the result are therefore not dictionary positions: c[1] comes from the fourth
// entry.
TEST(FuzzyCandidates, KeysCodesAndUnusableEntries) {
  const auto c =
      build_fuzzy_candidates({{"New York,|new-york", "NY"}, {"|  |", "none"}, {"...", "dots"}, {"Köln", "K"}});
  ASSERT_EQ(c.size(), 2u);
  // The space between words disappears and the outer comma is trimmed, while an inner hyphen
  // stays, so the two spellings remain separate variants.
  EXPECT_EQ(c[0].variants, (std::vector<std::string>{"newyork", "new-york"}));
  EXPECT_EQ(c[0].codes[0], "N620");
  EXPECT_EQ(c[1].variants, std::vector<std::string>{"köln"});
  EXPECT_FALSE(c[1].ascii[0]);
  // A variant with non-ASCII letters gets an empty code.
  EXPECT_EQ(c[1].codes[0], "");
}

// The less obvious rows: in "Ashcraft" the h does not separate s and c, so they give one 2. In
// "Tymczak" the vowel before k does separate, so 2 appears twice. In "Pfister" the f shares the
// code of the initial P and is dropped. Short words such as "cat" are padded with zeros to four
// places.
TEST(Soundex, KnownCodes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Robert", "R163"},     {"Rupert", "R163"},  {"Ashcraft", "A261"}, {"Tymczak", "T522"}, {"Pfister", "P236"},
      {"kubernetes", "K165"}, {"newyork", "N620"}, {"cat", "C300"},      {"cab", "C100"}};
  for (const auto& [word, code] : cases) EXPECT_EQ(soundex(word), code) << word;
}

TEST(EditDistance, CountsGraphemeClusters) {
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("abc", ""), 3u);
  // Three clusters against two: one substitution and one deletion. Counted in bytes, this line and
  // the next would each give 4.
  EXPECT_EQ(edit_distance("e\xCC\x81t\xC3\xA9", "et"), 2u);  // e + combining acute is one cluster
  EXPECT_EQ(edit_distance("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D"), 1u);  // thumbs up + skin tone
}

// A score is the distance divided by the longer length, times 0.3 when the Soundex codes agree.
// Lower is better, and the threshold is an upper limit.
TEST(FuzzyBestMatch, ScoresLimitsAndAllowance) {
  // Plain auto copies the candidate out of the temporary vector; a reference would dangle after
  // this statement.
  const auto kube = build_fuzzy_candidates(kKube).at(0);
  const auto m = fuzzy_best_match("kubernets", kube, 0.35);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(m->score, 0.1 * 0.3, 1e-12);

  const auto ny = build_fuzzy_candidates({{"new york", "New York"}}).at(0);
  const auto nm = fuzzy_best_match("newyrok", ny, 0.35);
  ASSERT_TRUE(nm.has_value());
  // Swapped letters count as two substitutions, so "newyrok" is 2 of 7 away from "newyork", about
  // 0.086 after the factor.
  EXPECT_NEAR(nm->score, 2.0 / 7.0 * 0.3, 1e-12);

  // A 4-cluster key never meets a 7-cluster variant (allowance 2), whatever the threshold.
  const auto seven = build_fuzzy_candidates({{"abcdefg", "X"}}).at(0);
  // The lengths 4 and 7 differ by 3, which exceeds the allowance of 2. With "abcde" the difference
  // is exactly 2, and the pair is scored.
  EXPECT_FALSE(fuzzy_best_match("abcd", seven, 1.0).has_value());
  EXPECT_TRUE(fuzzy_best_match("abcde", seven, 1.0).has_value());

  // Keys longer than 50 clusters are never matched.
  const std::string long_word(51, 'a');
  const auto long_cand = build_fuzzy_candidates({{long_word, "X"}}).at(0);
  // Key and variant are identical here, so the length limit alone causes the refusal.
  EXPECT_FALSE(fuzzy_best_match(long_word, long_cand, 1.0).has_value());
  EXPECT_EQ(fuzzy_match_dictionary(long_word + "b", {long_cand}, 1.0, {}), long_word + "b");
}

// A word without any letter or digit goes entirely into the leading part, which leaves core and
// trailing empty. The parts are cut at character borders, so the two-byte inverted question mark
// stays in one piece.
TEST(SplitAffixes, LeadingAndTrailingNonAlphanumerics) {
  struct C {
    const char* word;
    const char* lead;
    const char* core;
    const char* trail;
  };
  for (const C& c :
       {C{"Kubernets,", "", "Kubernets", ","}, C{"(hello)", "(", "hello", ")"},
        C{"\xC2\xBFqu\xC3\xA9?", "\xC2\xBF", "qu\xC3\xA9", "?"}, C{"...", "...", "", ""}, C{"$5", "$", "5", ""}}) {
    const Affixes a = split_affixes(c.word);
    EXPECT_EQ(a.leading, c.lead) << c.word;
    EXPECT_EQ(a.core, c.core) << c.word;
    EXPECT_EQ(a.trailing, c.trail) << c.word;
  }
}

// An all-capitals word capitalises the whole replacement, a capital first letter raises just its
// first character, and otherwise the replacement keeps its own case. "123" has no letters and so
// does not count as all capitals. Raising one character can lengthen the text, as ß becomes SS.
TEST(AdaptCase, FollowsTheSpokenWord) {
  struct C {
    const char* word;
    const char* replacement;
    const char* expected;
  };
  for (const C& c : {C{"KUBERNETS", "Kubernetes", "KUBERNETES"}, C{"Kubernets", "kubernetes", "Kubernetes"},
                     C{"kubernets", "Kubernetes", "Kubernetes"}, C{"kubernets", "kubernetes", "kubernetes"},
                     C{"(Kube", "kubernetes", "kubernetes"},  // the first character is the affix
                     C{"Strasse",
                       "\xC3\x9F"
                       "ig",
                       "SSig"},  // full mapping of the first character
                     C{"\xC3\x89"
                       "COLE",
                       "\xC3\xA9"
                       "cole",
                       "\xC3\x89"
                       "COLE"},
                     C{"123", "abc", "abc"}}) {
    EXPECT_EQ(adapt_case(c.word, c.replacement), c.expected) << c.word;
  }
}

// Two passes run in order: "($5)" loses its brackets as punctuation, and then "$" as a symbol. A
// phrase of punctuation alone ends as an empty key.
TEST(NormalizePhrase, TrimsPunctuationThenSymbolsAndLowers) {
  EXPECT_EQ(normalize_phrase({"New", "York,"}), "newyork");
  EXPECT_EQ(normalize_phrase({"new-york"}), "new-york");
  EXPECT_EQ(normalize_phrase({"($5)"}), "5");
  EXPECT_EQ(normalize_phrase({"..."}), "");
}

}  // namespace
}  // namespace nuvek::text
