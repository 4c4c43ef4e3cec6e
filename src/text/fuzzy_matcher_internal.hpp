// Internals of fuzzy dictionary matching (private to src/text; tests may look inside).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace nuvek::text {

inline constexpr std::size_t kMaxFuzzyKeyClusters = 50;
inline constexpr std::size_t kMaxWindowTokens = 3;
inline constexpr double kSoundexBonus = 0.3;

// Maximal runs of non-white-space characters, as byte ranges.
std::vector<ByteRange> word_spans(std::string_view text);

// Each word trimmed of edge punctuation, then of edge symbols, lower-cased; all concatenated.
std::string normalize_phrase(const std::vector<std::string_view>& words);

// The length difference a variant may have from a key: a quarter of the longer length, at least 2.
std::size_t length_allowance(std::size_t longer);

// Levenshtein distance of two sequences when it is at most `cap`; otherwise any value above `cap`.
std::size_t bounded_edit_distance(const std::uint64_t* a, std::size_t n, const std::uint64_t* b, std::size_t m,
                                  std::size_t cap);

struct FuzzyMatch {
  std::vector<std::string_view> words;
  std::size_t first_token = 0;
  std::size_t tokens = 0;
  double score = 0.0;
  std::size_t candidate = 0;
};

// Orders matches and accepts those whose tokens are still free, then splices the replacements into `text`.
std::string apply_fuzzy_matches(std::string_view text, const std::vector<ByteRange>& tokens,
                                std::vector<FuzzyMatch> matches, const std::vector<FuzzyCandidate>& candidates);

}  // namespace nuvek::text
