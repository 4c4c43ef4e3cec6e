// The pieces of capture below `start_capture`: the stream candidates, the capture callback and the reader.
#pragma once

#include "audio/sample_ring_internal.hpp"
#include "audio/recorder.hpp"
#include "platform/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvek::audio::internal {

inline constexpr uint32_t kPreferredRate = 48000;

struct StreamCandidate {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  platform::SampleFormat format = platform::SampleFormat::F32;
  bool pinned = false;  // the configuration chosen at 48000 Hz
  friend bool operator==(const StreamCandidate&, const StreamCandidate&) = default;
};

// The best range that covers 48000 Hz in a format we capture: mono before more channels, then I16, F32, U16;
// the earliest of equal scores. Nothing when no range qualifies.
std::optional<StreamCandidate> choose_pinned(const std::vector<platform::InputConfigRange>& ranges);

// Samples to 32-bit float, as the formats define their full scale.
inline float to_f32(float x) { return x; }
inline float to_f32(int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float to_f32(uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

// What the capture callback writes to: the ring's producer side and the level cell.
struct CaptureSink {
  SampleRing::Producer producer;
  std::shared_ptr<LevelCell> level;
};

// One delivered buffer: converts, meters (RMS × 24, capped at 1.0) and pushes. Runs on the capture thread:
// takes no lock, allocates nothing, never logs or waits. On a full ring the rest of the buffer is dropped.
template <class S>
void on_capture_samples(CaptureSink& sink, std::span<const S> samples) {
  if (samples.empty()) {
    sink.level->store(0.0f);
    return;
  }
  double sum_squares = 0.0;
  bool full = false;
  for (S raw : samples) {
    float x = to_f32(raw);
    sum_squares += static_cast<double>(x) * static_cast<double>(x);
    if (!full) full = !sink.producer.push(x);
  }
  double rms = std::sqrt(sum_squares / static_cast<double>(samples.size()));
  sink.level->store(static_cast<float>(std::min(rms * 24.0, 1.0)));
}

// The capture layer's data callback for `format`, or nothing when that format cannot be captured.
std::optional<platform::DataCallback> make_data_callback(platform::SampleFormat format, CaptureSink sink);

// The most samples a recording at this rate and channel count keeps (see kMaxRecordingSeconds).
size_t recording_sample_cap(uint32_t sample_rate, uint16_t channels);

// The reader: drains the ring every 10 ms until `stop` is set, then once more, and returns the recording. It
// keeps at most `max_samples`; the ring goes on being emptied past that, and what it held is dropped.
// `on_block`, when given, sees every kept block in order.
std::vector<float> drain_capture_buffer(const std::atomic<bool>& stop, SampleRing::Consumer& consumer,
                                        uint32_t sample_rate, uint16_t channels, size_t max_samples,
                                        const std::function<void(std::span<const float>)>& on_block = {});

}  // namespace nuvek::audio::internal
