// 16 kHz mono 16-bit samples as a complete in-memory WAV file (canonical 44-byte PCM header).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace nuvek::audio {

// The file's bytes: 44 + 2 × samples.size(). Fails only when the data would not fit the header's 32-bit sizes.
std::expected<std::vector<uint8_t>, std::string> encode_wav(std::span<const int16_t> samples);
// The same file at another sample rate (mono, 16-bit PCM): the feedback sounds are 44.1 kHz.
std::expected<std::vector<uint8_t>, std::string> encode_wav_mono16(std::span<const int16_t> samples,
                                                                   uint32_t sample_rate);

}  // namespace nuvek::audio
