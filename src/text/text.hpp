// The text pipeline between recognition and paste: filler cleaning, the user's dictionary, snippets and the
// finishing of the pasted text. Every function here is pure, total on any input (ill-formed UTF-8 included)
// and safe to call from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvek::text {

// A field of an options struct that every caller must name. It has no default and cannot be made from `{}`, so a
// brace initialiser that leaves it out does not compile (the build's warning about missing initialisers is off,
// because elsewhere a designated initialiser that leaves members at their defaults is intended). It converts to
// the value it holds, and `get()` gives that value where a conversion is not enough (an optional's members).
template <class T>
class Required {
 public:
  Required() = delete;
  template <class U>
  requires std::is_constructible_v<T, U&&> Required(U&& value)
      : value_(std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)

  const T& get() const { return value_; }
  operator const T&() const { return value_; }  // NOLINT(google-explicit-constructor)

 private:
  T value_;
};

// Removes hesitation words, filler phrases and tripled words from a recognised text, then tidies spacing and
// punctuation. `language` is a two-letter code (en, uk, es, pt, fr, de, it, cs, pl, tr, vi, ja, ko, zh, ar);
// any other value, or none, gives the text back byte for byte.
std::string clean_fillers(std::string_view text, std::optional<std::string_view> language);

// (text, replacement) dictionary pairs and (name, content) snippet pairs, in the store's order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// ---- Dictionary ---------------------------------------------------------------------------------------------

// Replaces whole-word, case-insensitive occurrences of each entry's spoken forms ("a|b" alternatives) by its
// replacement, longest entries first, never matching inside an earlier replacement; then, when `fuzzy_enabled`,
// words that merely resemble a spoken form (score below `threshold`), leaving the inserted text alone.
std::string apply_dictionary(std::string_view text, const TextPairs& dictionary, double threshold, bool fuzzy_enabled);

// The entry text split at "|", pieces trimmed of white space, empty pieces dropped.
std::vector<std::string> split_alternatives(std::string_view entry_text);
// The longest alternative's length in code points (0 without alternatives).
std::size_t max_alternative_len(std::string_view entry_text);

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// One dictionary entry prepared for fuzzy matching: the phrase key of each spoken form, whether it is ASCII,
// its Soundex code (ASCII forms only, else empty) and the entry's replacement.
struct FuzzyCandidate {
  std::vector<std::string> variants;
  std::vector<bool> ascii;
  std::vector<std::string> codes;
  std::string replacement;
};

std::vector<FuzzyCandidate> build_fuzzy_candidates(const TextPairs& dictionary);

// Replaces runs of one to three words whose phrase key is close to a candidate's variant; tokens overlapping a
// protected range (text the exact stage inserted) are never touched.
std::string fuzzy_match_dictionary(std::string_view text, const std::vector<FuzzyCandidate>& candidates,
                                   double threshold, const std::vector<ByteRange>& protected_ranges);

struct VariantScore {
  std::size_t variant = 0;
  double score = 0.0;
};
// The best variant of `candidate` for a phrase key, when its score is below `threshold`.
std::optional<VariantScore> fuzzy_best_match(std::string_view key, const FuzzyCandidate& candidate, double threshold);

// Levenshtein distance over extended grapheme clusters.
std::size_t edit_distance(std::string_view a, std::string_view b);
// American Soundex of an ASCII string (four characters).
std::string soundex(std::string_view ascii);

// A word's leading and trailing runs of characters that are neither alphabetic nor numeric, and what is between.
struct Affixes {
  std::string_view leading;
  std::string_view core;
  std::string_view trailing;
};
Affixes split_affixes(std::string_view word);
// The replacement with the capitals of the spoken word: all upper, first upper, or as stored.
std::string adapt_case(std::string_view word, std::string_view replacement);

// ---- Clean-up chain and snippets ----------------------------------------------------------------------------

// No defaults of its own, as `OutputOptions`: the fields come from preferences and the caller names them all (a
// caller that leaves one out does not compile).
struct CleanupOptions {
  Required<std::optional<std::string>> language;  // two-letter code; none (or "", "auto") for automatic detection
  Required<double> fuzzy_threshold;
  Required<bool> fuzzy_enabled;
  Required<bool> filler_cleanup_enabled;
};

// Fillers, then the dictionary (exact, then fuzzy), then snippet expansion of the whole utterance.
std::string apply_text_cleanup(std::string_view text, const CleanupOptions& options, const TextPairs& dictionary,
                               const TextPairs& snippets);

// The content of the first snippet whose name has the same key as the whole text, or none.
std::optional<std::string> expand_snippets(std::string_view text, const TextPairs& snippets);
// Trimmed, trailing "!,.:;?…" removed, trimmed again, lower case.
std::string normalize_snippet_key(std::string_view s);

// ---- Output finishing ---------------------------------------------------------------------------------------

// No defaults of its own: each field comes from a preference whose default is its settings key's, so the caller
// names them all (a caller that leaves one out does not compile).
struct OutputOptions {
  Required<std::optional<std::string>> signature;  // custom creator signature
  Required<bool> creator_mode;
  Required<bool> trailing_space;
};

// Signature (creator mode), then the trailing space, then every lone LF written as CR LF.
std::string finish_output_text(std::string_view text, const OutputOptions& options);
// The text, its trailing white space removed, two LFs and the signature; an unchanged copy when creator mode is
// off or the text is blank.
std::string creator_signature_text(std::string_view text, bool creator_mode, std::optional<std::string_view> custom);

}  // namespace nuvek::text
