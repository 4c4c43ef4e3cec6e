// An in-process stand-in for the audio sessions of the default playback device.
#pragma once

#include "platform/audio_sessions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::platform {

// The calls of the stand-in that can be made to fail.
enum class SessionCall {
  CreateDeviceEnumerator,
  DefaultRenderEndpoint,
  ActivateSessionManager,
  SessionEnumerator,
  Count,
  Session,          // per index
  ProcessControl,   // per index
  ProcessId,        // per index
  Volume,           // per index
  MasterVolume,     // per index
  SetMasterVolume,  // per index
};

struct FakeSessionsState;

// An in-process stand-in. Each session gets an identifier when it is added; the session list holds the live
// sessions in the order they were added, and a session's index is its position in that list at the time of the
// call. A failure set with `fail` applies to every later call until `clear_failures`; for the per-session calls
// it applies to one index (or to all when none is given): the index the session had when its handle was
// obtained.
class FakeAudioSessions final : public AudioSessions {
 public:
  explicit FakeAudioSessions(uint32_t own_pid = 4242);
  ~FakeAudioSessions() override;

  ThreadSetupResult setup_thread() override;
  void release_thread() override;
  uint32_t current_process_id() override;
  AudioExpected<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() override;

  // Adds a session of process `pid` at `level`; returns its identifier.
  int add_session(uint32_t pid, float level);
  // Ends a session: it leaves the list and calls on handles to it fail with "session ended".
  void end_session(int id);
  float level(int id) const;
  // Another program changing a session's level.
  void set_level(int id, float level);

  void set_thread_setup(ThreadSetupResult result);
  void fail(SessionCall call, std::string error, std::optional<int> index = std::nullopt);
  void clear_failures();

  // Every call made, in order: "Name", "Name[index]", "SetMasterVolume[index](level)" with two decimals.
  std::vector<std::string> calls() const;
  int releases() const;

 private:
  std::shared_ptr<FakeSessionsState> state_;
};

}  // namespace nuvek::platform
