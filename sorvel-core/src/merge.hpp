#pragma once
// Merging the token streams of overlapping windows into one.

#include "sorvel/config.hpp"
#include "sorvel/vocab.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sorvel {

/// One window's result, in window order.
struct WindowTokens {
  std::vector<TokenRecord> tokens;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool is_first = false;
  bool is_last = false;
};

/// Ids whose text starts a word: a leading U+2581 or blank, or punctuation and symbols only.
using WordStartSet = std::unordered_set<std::uint32_t>;
/// Id to the representative id of all ids whose texts are equal after lower-casing.
using CaseClassMap = std::unordered_map<std::uint32_t, std::uint32_t>;

std::optional<WordStartSet> build_word_start_set(const Vocabulary& vocab);
std::optional<CaseClassMap> build_case_class_map(const Vocabulary& vocab);

/// The geometry of one merge step between window i (already accumulated) and window i + 1.
struct PairGeometry {
  const EngineConfig* config = nullptr;
  std::uint64_t start_i = 0;
  std::uint64_t start_next = 0;
  /// Samples of window i: to the end of the recording, capped at the window length (less the left context for
  /// the first window).
  std::uint64_t length_i = 0;
};

struct OverlapToken {
  TokenRecord token;
  std::uint64_t index = 0;  // in the trimmed stream it came from
  double time = 0.0;        // frame * 0.08 s
};
/// Indexes into the accumulated and the next overlap lists.
using MatchPair = std::pair<std::uint64_t, std::uint64_t>;

bool tokens_match(const OverlapToken& a, const OverlapToken& b, const std::optional<CaseClassMap>& map);
std::vector<MatchPair> match_longest_run(std::span<const OverlapToken> a, std::span<const OverlapToken> b,
                                         const std::optional<CaseClassMap>& map);
std::vector<MatchPair> match_lcs(std::span<const OverlapToken> a, std::span<const OverlapToken> b,
                                 const std::optional<CaseClassMap>& map);

std::vector<TokenRecord> merge_window_pair(const std::vector<TokenRecord>& accumulated,
                                           const std::vector<TokenRecord>& next, const std::optional<WordStartSet>& set,
                                           const std::optional<CaseClassMap>& map, const PairGeometry& geometry);

/// Drops one of two neighbouring words that differ only in letter case (a doubled word at a seam).
std::vector<TokenRecord> drop_seam_case_duplicates(std::vector<TokenRecord> tokens, const Vocabulary& vocab);

/// The windows' streams merged pairwise from left to right, frames made non-decreasing, case duplicates dropped.
std::vector<TokenRecord> merge_windows(const std::vector<WindowTokens>& windows, std::uint64_t total_samples,
                                       const Vocabulary& vocab, const EngineConfig& config);

}  // namespace sorvel
