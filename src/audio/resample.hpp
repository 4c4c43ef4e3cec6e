// Any captured clip to what recognisers and the voice-activity detector take: 16 kHz, mono, signed 16-bit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace nuvek::audio {

// Mixes interleaved `samples` down to mono and resamples them with a 256-tap, 256-phase windowed-sinc filter.
// `sample_rate` and `channels` must be at least 1 (an error text otherwise). The output starts with the
// filter's run-in and is not flushed at the end: one second at 48 kHz gives 15,956 samples.
std::expected<std::vector<int16_t>, std::string> resample_to_16k_mono(std::span<const float> samples,
                                                                      uint32_t sample_rate, uint16_t channels);

}  // namespace nuvek::audio
