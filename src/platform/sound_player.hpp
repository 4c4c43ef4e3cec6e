// Sound playback as the feedback sounds need it: open the system's default output device, create a playback
// queue (a sink) on it, decode a WAV file held in memory, play it at a volume factor and wait until it has been
// played.
//
// Two implementations live here: PortAudio (the library capture uses) and a recording stand-in that plays
// nothing and remembers what it was asked to do, for tests. Errors are the layer's own texts; the caller adds
// its context.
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

// PortAudio's default output device. PortAudio is initialised on first use and stays so until the process ends;
// safe to use from several threads at once, and sounds played from different threads overlap.
std::shared_ptr<SoundPlayer> make_portaudio_player();

// The process's playback layer (PortAudio), created on first use and alive until the process ends.
std::shared_ptr<SoundPlayer> system_sound_player();

// What the recording stand-in was asked to do for one played sound.
struct RecordedPlay {
  std::optional<float> volume;           // the last volume set on the sink
  std::vector<DecodedSound> sounds;      // appended, in order
  bool waited = false;                   // wait_until_played was called
  bool released = false;                 // sink and output were released
};

struct RecordingPlayerState;

// A player that plays nothing: it records every sink's volume and sounds, and can be told to fail opening the
// output or creating a sink. Thread-safe; each opened output counts as one play.
class RecordingSoundPlayer final : public SoundPlayer {
 public:
  RecordingSoundPlayer();
  ~RecordingSoundPlayer() override;

  std::string_view layer_name() const override { return "recorder"; }
  std::expected<std::unique_ptr<SoundOutput>, std::string> open_default_output() override;

  // The next calls fail with `error` until cleared (nullopt).
  void fail_open(std::optional<std::string> error);
  void fail_sink(std::optional<std::string> error);

  // While held, `wait_until_played` blocks (as if the sound were still playing) until released here.
  void hold(bool held);

  // Blocks until `done` holds for the plays so far (or `limit` passed); false when the limit passed first.
  bool wait_until(const std::function<bool(const std::vector<RecordedPlay>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Until `count` plays have been released.
  bool wait_for_released(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every play so far, in the order the outputs were opened.
  std::vector<RecordedPlay> plays() const;
  size_t open_attempts() const;

 private:
  std::shared_ptr<RecordingPlayerState> state_;  // shared with the outputs and sinks it hands out
};

}  // namespace nuvek::platform
