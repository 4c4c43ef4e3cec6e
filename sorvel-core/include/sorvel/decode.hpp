#pragma once
// Greedy token-and-duration decoding of one window's encoder frames.

#include "sorvel/config.hpp"
#include "sorvel/language.hpp"
#include "sorvel/model.hpp"
#include "sorvel/vocab.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

struct DecodeInput {
    /// Frame-major encoder output, 1024 floats per frame.
    std::span<const float> frames;
    /// Frames present: min(whole frames in `frames`, the encoder's valid length).
    std::size_t frame_count = 0;
    /// Frames the main walk covers (also bounded by the window's sample count in hops).
    std::int32_t decode_frames = 0;
    /// Global index of the window's frame 0.
    std::int32_t first_frame = 0;
    std::optional<EngineLanguage> language;
    /// The window ends the recording: probe the final frames once more after the main walk.
    bool is_last = false;
};

/// The window's tokens in emission order, or the first error (tokens found so far are dropped).
std::expected<std::vector<TokenRecord>, TranscribeError> tdt_greedy_decode(const DecodeInput& input,
                                                                           const Decoder& decoder, const Joint& joint,
                                                                           const Vocabulary& vocab,
                                                                           const EngineConfig& config);

}  // namespace sorvel
