// A sound player that plays nothing and remembers what it was asked to do.
#pragma once

#include "platform/sound_player.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace nuvek::platform {

// What the recording stand-in was asked to do for one played sound.
struct RecordedPlay {
  std::optional<float> volume;       // the last volume set on the sink
  std::vector<DecodedSound> sounds;  // appended, in order
  bool waited = false;               // wait_until_played was called
  bool released = false;             // sink and output were released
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
