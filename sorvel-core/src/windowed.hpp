#pragma once
// Long recordings: overlapping windows decoded in parallel, merged, and repaired at the seams.

#include "sorvel/config.hpp"
#include "sorvel/language.hpp"
#include "plan.hpp"
#include "sorvel/vocab.hpp"
#include "window.hpp"

#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

/// Decodes the windows on a pool of `window_threads` workers made for this call; the results come back in window
/// order. The first failure is returned and stops windows that have not started yet.
std::expected<std::vector<std::vector<TokenRecord>>, TranscribeError> decode_windows(
    std::span<const float> samples, std::span<const WindowSpan> windows, const WindowDecoder& decoder,
    std::size_t window_threads, std::optional<EngineLanguage> language, StageTimes* times = nullptr);

std::expected<std::vector<TokenRecord>, TranscribeError> transcribe_windowed(
    std::span<const float> samples, const WindowDecoder& decoder, const Vocabulary& vocab, const EngineConfig& config,
    std::optional<EngineLanguage> language, StageTimes* times = nullptr);

}  // namespace sorvel
