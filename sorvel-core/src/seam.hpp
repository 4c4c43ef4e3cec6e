#pragma once
// Seam repair: long pauses over voiced audio in the merged stream are decoded again and the missing tokens
// inserted.

#include "sorvel/config.hpp"
#include "sorvel/language.hpp"
#include "merge.hpp"
#include "sorvel/vocab.hpp"
#include "window.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

/// The shortest pause, in frames, that repair examines: max(2, floor(max(seam_gap_s, 0.5) / 0.08)).
std::int32_t seam_min_gap_frames(double seam_gap_s);

/// Seconds of voiced 80 ms frames (RMS above 0.008) in [start, end); a trailing part frame does not count.
double voiced_seconds(std::span<const float> samples, std::size_t start, std::size_t end);

bool tokens_equivalent(std::uint32_t a, std::uint32_t b, const Vocabulary& vocab);
bool is_punct_or_symbol_token(std::uint32_t id, const Vocabulary& vocab);
/// Tokens with K < frame < J - 1.
std::vector<TokenRecord> tokens_in_gap(std::span<const TokenRecord> tokens, std::int32_t k, std::int32_t j);

/// The tokens of a fresh decode to insert into the gap [K, J) between the two anchors.
std::vector<TokenRecord> splice_seam_tokens(std::span<const TokenRecord> decoded, std::int32_t k, std::int32_t j,
                                            const TokenRecord& left_anchor, const TokenRecord& right_anchor,
                                            const std::optional<WordStartSet>& set, const Vocabulary& vocab);

std::expected<std::vector<TokenRecord>, TranscribeError> repair_seams(
    std::vector<TokenRecord> tokens, std::span<const float> samples, const WindowDecoder& decoder,
    const Vocabulary& vocab, const EngineConfig& config, std::optional<EngineLanguage> language);

}  // namespace sorvel
