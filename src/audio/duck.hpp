// Silencing other applications' audio while the user dictates, and the bodies of the commands "duck_audio_get"
// and "duck_audio_set".
//
// `AudioDucker` sets every session of other processes on the default playback device to level zero,
// remembering each level, and later puts those levels back. It never fails: every failure is a warning and is
// skipped. It is not shared: create it and call it on one thread (the engine's), which it sets up for the
// session layer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_sessions.hpp"
#include "settings/settings.hpp"

namespace nuvek::audio {

class AudioDucker {
 public:
  // Sets up the calling thread for `sessions`; when that fails the ducker warns once and does nothing after.
  explicit AudioDucker(std::shared_ptr<platform::AudioSessions> sessions);
  // On the process's session layer.
  AudioDucker();
  // Undoes a duck still in place, then releases the thread's set-up when this ducker made it.
  ~AudioDucker();

  AudioDucker(const AudioDucker&) = delete;
  AudioDucker& operator=(const AudioDucker&) = delete;

  // Sets every other process's session to zero, saving its level. Does nothing while already ducked (the
  // levels from the first duck are kept) or when the thread could not be set up.
  void duck();
  // Puts every saved session back at its saved level and forgets them all, restored or not. Harmless when
  // nothing is ducked.
  void unduck();

  bool ducked() const { return !saved_.empty(); }
  bool usable() const { return usable_; }

 private:
  struct Saved {
    std::shared_ptr<platform::SessionVolume> volume;
    float level = 0.0f;
  };

  std::shared_ptr<platform::AudioSessions> sessions_;
  std::vector<Saved> saved_;
  bool uninitialize_ = false;
  bool usable_ = false;
};

// False when absent or not a boolean.
bool duck_audio_get(const settings::Settings& settings);
// On a failed save: the warning and the answer "duck_audio_set(<enabled>) failed: <store error>".
std::expected<void, std::string> duck_audio_set(const settings::Settings& settings, bool enabled);

}  // namespace nuvek::audio
