// Sound playback as the feedback sounds need it: open the system's default output device, create a playback
// queue (a sink) on it, decode a WAV file held in memory, play it at a volume factor and wait until it has been
// played.
//
// The implementations: PortAudio in linux/audio/ (the library capture uses) and, in headless/, a recording
// stand-in that plays nothing and remembers what it was asked to do, for tests. Errors are the layer's own texts; the
// caller adds its context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::platform {

// A decoded sound: `samples` interleaved by channel, each in -1.0 ... 1.0.
struct DecodedSound {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;

  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Any WAV file libsndfile reads (PCM of 8 to 32 bits, float), from memory. The error is the decoder's text.
std::expected<DecodedSound, std::string> decode_wav(std::span<const uint8_t> bytes);

// A playback queue on an open output. Sounds appended to it play one after the other; releasing the sink stops
// whatever has not been played yet.
class SoundSink {
 public:
  virtual ~SoundSink() = default;
  // A linear gain for everything the sink plays: 0.5 halves every sample.
  virtual void set_volume(float factor) = 0;
  virtual void append(DecodedSound sound) = 0;
  // Blocks until every appended sound has been played (or has failed to play, which is not reported).
  virtual void wait_until_played() = 0;
};

// An open output device. Releasing it closes the device once its sinks are gone.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  virtual std::expected<std::unique_ptr<SoundSink>, std::string> create_sink() = 0;
};

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // A short word naming the playback layer, for messages ("portaudio").
  virtual std::string_view layer_name() const = 0;
  virtual std::expected<std::unique_ptr<SoundOutput>, std::string> open_default_output() = 0;
};

// The process's playback layer (PortAudio), created on first use and alive until the process ends.
std::shared_ptr<SoundPlayer> system_sound_player();

}  // namespace nuvek::platform
