// Any captured clip to what recognisers and the voice-activity detector take: 16 kHz, mono, signed 16-bit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nuvek::audio {

// Mixes interleaved `samples` down to mono and resamples them with a 256-tap, 256-phase windowed-sinc filter.
// `sample_rate` and `channels` must be at least 1 (an error text otherwise). The output starts with the
// filter's run-in and is not flushed at the end: one second at 48 kHz gives 15,956 samples.
std::expected<std::vector<int16_t>, std::string> resample_to_16k_mono(std::span<const float> samples,
                                                                      uint32_t sample_rate, uint16_t channels);

// The same conversion fed while a recording is made: every block of interleaved samples adds the 16 kHz samples
// that are final by then, and `finish` adds the rest once the recording is complete. Whatever the block sizes,
// the samples produced are exactly those `resample_to_16k_mono` gives for the whole recording.
class StreamingResampler {
 public:
  // The same settings and the same refusals as `resample_to_16k_mono`.
  static std::expected<StreamingResampler, std::string> create(uint32_t sample_rate, uint16_t channels);
  StreamingResampler(StreamingResampler&&) noexcept;
  StreamingResampler& operator=(StreamingResampler&&) noexcept;
  ~StreamingResampler();

  // Appends to `out`; a block may end inside a frame. Nothing happens after `finish`.
  void push(std::span<const float> samples, std::vector<int16_t>& out);
  void finish(std::vector<int16_t>& out);

 private:
  struct Impl;
  explicit StreamingResampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvek::audio
