/*
 * Checks the last steps between a transcript and the text handed over: filler removal, dictionary
 * rewriting and snippet expansion, then the signature, trailing space and line ends. The option
 * structs are checked while compiling, so a broken rule there stops the build before a test runs.
 * The snippet key and snippet lookup are tested alone first, then inside the whole chain, where
 * each stage works on the output of the one before. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/text.hpp"

namespace nuvek::text {
namespace {

// The options structs have no defaults: an initialiser that leaves a field out must not compile, so that a new
// preference cannot be forgotten by one caller and silently read as off.
template <class T>
concept OutputOptionsWithoutTrailingSpace = requires {
  T{.signature = std::nullopt, .creator_mode = true};
};
template <class T>
concept OutputOptionsWithEveryField = requires {
  T{.signature = std::nullopt, .creator_mode = true, .trailing_space = false};
};
template <class T>
concept CleanupOptionsWithoutFillerCleanup = requires {
  T{.language = "en", .fuzzy_threshold = 0.35, .fuzzy_enabled = true};
};
template <class T>
concept CleanupOptionsWithEveryField = requires {
  T{.language = "en", .fuzzy_threshold = 0.35, .fuzzy_enabled = true, .filler_cleanup_enabled = true};
};
static_assert(!OutputOptionsWithoutTrailingSpace<OutputOptions>);
// The positive check keeps the negative one honest: if a field were renamed, the short initialiser
// would also fail to compile, but for the wrong reason, and this line would catch it.
static_assert(OutputOptionsWithEveryField<OutputOptions>);
static_assert(!CleanupOptionsWithoutFillerCleanup<CleanupOptions>);
static_assert(CleanupOptionsWithEveryField<CleanupOptions>);
// Closes the other way to skip a field: creating an empty struct and assigning only some members
// afterwards.
static_assert(!std::is_default_constructible_v<OutputOptions> && !std::is_default_constructible_v<CleanupOptions>);

// Marks and spaces come off the end together, so "my address ." leaves no space behind once its
// full stop is gone. A leading mark such as "¿" stays part of the key, and text made only of marks
// gives an empty key.
TEST(SnippetKey, TrimsTrailingMarksAndLowers) {
  struct C {
    const char* in;
    const char* key;
  };
  for (const C& c :
       {C{"My address.", "my address"}, C{"my address?!", "my address"}, C{"  MY ADDRESS …", "my address"},
        C{"my address .", "my address"}, C{"¿my address", "¿my address"}, C{"...", ""}, C{"Ünïcode!", "ünïcode"}}) {
    EXPECT_EQ(normalize_snippet_key(c.in), c.key) << c.in;
  }
}

TEST(ExpandSnippets, WholeUtteranceOnly) {
  // The second and third names share the key "my address", so order decides between them. The
  // first and last have empty keys and must not match anything.
  const TextPairs snippets = {
      {"", "never"}, {"My Address", "  1 Main St\nSpringfield "}, {"my address!", "second"}, {"...", "dots"}};
  for (const char* spoken : {"My address.", "my address?!", "  MY ADDRESS …", "my address ."})
    EXPECT_EQ(expand_snippets(spoken, snippets), "  1 Main St\nSpringfield ")
        << spoken;  // first of equal keys, as stored
  // The last three inputs reduce to an empty key, which would hit the "" or "..." entry if empty
  // keys were compared like others.
  for (const char* spoken : {"insert my address", "¿my address", "...", "", "  "})
    EXPECT_FALSE(expand_snippets(spoken, snippets).has_value()) << spoken;
}

struct ChainCase {
  const char* name;
  CleanupOptions options;
  TextPairs dictionary;
  TextPairs snippets;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChainCase; failures then show the case name.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class TextCleanup : public ::testing::TestWithParam<ChainCase> {};

TEST_P(TextCleanup, RunsStagesInOrder) {
  const ChainCase& c = GetParam();
  EXPECT_EQ(apply_text_cleanup(c.input, c.options, c.dictionary, c.snippets), c.expected);
}

// The parameters run fillers then fuzzy, but the struct takes fuzzy first: en(true, false) removes
// fillers and matches the dictionary exactly.
CleanupOptions en(bool fillers = true, bool fuzzy = true) { return CleanupOptions{"en", 0.35, fuzzy, fillers}; }

// In the second case "Um, my address." must lose its filler first; the snippet stage then sees the
// key "my address" and returns "1 Main St".
INSTANTIATE_TEST_SUITE_P(
    Chain, TextCleanup,
    ::testing::Values(
        ChainCase{
            "all_off_is_identity", en(false), {}, {{"x", "y"}}, "  Um, hello  world ...\n", "  Um, hello  world ...\n"},
        ChainCase{"fillers_then_snippet", en(), {}, {{"my address", "1 Main St"}}, "Um, my address.", "1 Main St"},
        ChainCase{
            "auto_language_keeps_fillers", CleanupOptions{"auto", 0.35, true, true}, {}, {}, "Um, hello", "Um, hello"},
        ChainCase{
            "empty_language_keeps_fillers", CleanupOptions{"", 0.35, true, true}, {}, {}, "Um, hello", "Um, hello"},
        ChainCase{"no_language_keeps_fillers",
                  CleanupOptions{std::nullopt, 0.35, true, true},
                  {},
                  {},
                  "Um, hello",
                  "Um, hello"},
        ChainCase{"fillers_exact_fuzzy",
                  en(),
                  {{"kubernetes", "Kubernetes"}, {"new york", "New York"}},
                  {},
                  "Um, deploy kubernets to new york, uh, today.",
                  "deploy Kubernetes to New York today."},
        ChainCase{"fuzzy_disabled_exact_only",
                  en(true, false),
                  {{"kubernetes", "Kubernetes"}},
                  {},
                  "kubernetes or kubernets",
                  "Kubernetes or kubernets"},
        // The snippet sees the dictionary's output: its name must hold the rewritten word.
        ChainCase{"dictionary_before_snippets",
                  en(),
                  {{"adress", "address"}},
                  {{"my adress", "old"}, {"my address", "new"}},
                  "my adress",
                  "new"},
        ChainCase{"snippet_replaces_everything", en(), {}, {{"sig", "Best,\nMe"}}, "SIG!", "Best,\nMe"}));

// A missing or blank signature falls back to the default. Only the end of the text is trimmed
// before the blank line, and blank text or a disabled signature returns the input untouched.
TEST(CreatorSignature, AppendsTrimmedOrDefaultSignature) {
  const std::string def = std::string("Написано за допомогою ") + "nuvek.app" + "\nWrote with nuvek.app";
  EXPECT_EQ(creator_signature_text("Hello  ", true, std::nullopt), "Hello\n\n" + def);
  EXPECT_EQ(creator_signature_text(" Hi ", true, "   "), " Hi\n\n" + def);
  EXPECT_EQ(creator_signature_text("Hi", true, "  Sent by voice \n"), "Hi\n\nSent by voice");
  EXPECT_EQ(creator_signature_text("Hi  ", false, "x"), "Hi  ");
  EXPECT_EQ(creator_signature_text(" \n ", true, "x"), " \n ");
}

// g++ 12 at -O3 takes the destruction of the table's strings, at the end of the test, for reads of uninitialised
// memory (a false alarm inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(FinishOutput, SignatureThenSpaceThenLineEnds) {
  struct C {
    const char* name;
    std::string text;
    OutputOptions options;
    std::string expected;
  };
  const std::string sig1 = "Написано за допомогою nuvek.app";
  const std::string sig2 = "Wrote with nuvek.app";
  // For "example", the two trailing spaces go, the signature follows a blank line, and one space
  // ends the result. An existing CRLF is not doubled.
  const std::vector<C> cases = {
      {"example", "Hello world  ", {std::nullopt, true, true}, "Hello world\r\n\r\n" + sig1 + "\r\n" + sig2 + " "},
      {"blank_text_no_signature", " \n", {std::nullopt, true, true}, " \r\n "},
      {"custom_signature_lines", "a", {"  one\ntwo  ", true, false}, "a\r\n\r\none\r\ntwo"},
      {"crlf_kept", "a\r\n", {std::nullopt, false, false}, "a\r\n"},
      {"lf_converted", "a\nb\n\n", {std::nullopt, false, false}, "a\r\nb\r\n\r\n"},
      {"lone_cr_kept", "a\rb", {std::nullopt, false, false}, "a\rb"},
      {"space_even_after_space", "a ", {std::nullopt, false, true}, "a  "},
      {"leading_lf", "\nx", {std::nullopt, false, false}, "\r\nx"},
  };
  for (const C& c : cases) EXPECT_EQ(finish_output_text(c.text, c.options), c.expected) << c.name;
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace nuvek::text
