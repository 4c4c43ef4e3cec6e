// The audio sessions of the default playback device, as the ducker needs them: the per-thread set-up of the
// session layer, this process's identifier, the chain of objects that leads to the session list (device
// enumerator, default render endpoint, session manager, session enumerator), and per session its process
// identifier and its master volume.
//
// The shape follows Windows Core Audio, where every step is a call that can fail on its own; each error is the
// layer's text for the failure (the system's message and the code). Objects are used on the thread that set up
// the layer.
//
// The implementations: on Linux (linux/audio/) an endpoint with no sessions, for a system without a session
// layer of ours, and in headless/ an in-process stand-in whose sessions tests drive and whose every call can be
// made to fail.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::platform {

using AudioResult = std::expected<void, std::string>;
template <class T>
using AudioExpected = std::expected<T, std::string>;

// The volume control of one session. Holding it keeps the session's control alive even when the session ends;
// calls on an ended session fail.
class SessionVolume {
 public:
  virtual ~SessionVolume() = default;
  virtual AudioExpected<float> master_volume() = 0;
  virtual AudioResult set_master_volume(float level) = 0;
};

// The extended control of a session, which knows the owning process.
class SessionProcessControl {
 public:
  virtual ~SessionProcessControl() = default;
  virtual AudioExpected<uint32_t> process_id() = 0;
};

class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual AudioExpected<std::unique_ptr<SessionProcessControl>> process_control() = 0;
  virtual AudioExpected<std::shared_ptr<SessionVolume>> volume() = 0;
};

class SessionEnumerator {
 public:
  virtual ~SessionEnumerator() = default;
  virtual AudioExpected<int> count() = 0;
  virtual AudioExpected<std::unique_ptr<SessionControl>> session(int index) = 0;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual AudioExpected<std::unique_ptr<SessionEnumerator>> session_enumerator() = 0;
};

class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  virtual AudioExpected<std::unique_ptr<SessionManager>> activate_session_manager() = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The default endpoint for rendering in the console role.
  virtual AudioExpected<std::unique_ptr<AudioEndpoint>> default_render_endpoint() = 0;
};

// How setting up the session layer on the calling thread went.
enum class ThreadSetup {
  Initialized,     // set up (or already set up the same way) by this call: release it with `release_thread`
  OtherApartment,  // the thread is set up another way, which still allows every call; nothing to release
  Failed,          // the layer cannot be used on this thread
};

struct ThreadSetupResult {
  ThreadSetup outcome = ThreadSetup::Initialized;
  uint32_t code = 0;  // the layer's status code (an HRESULT on Windows)
};

class AudioSessions {
 public:
  virtual ~AudioSessions() = default;
  virtual ThreadSetupResult setup_thread() = 0;
  virtual void release_thread() = 0;
  virtual uint32_t current_process_id() = 0;
  virtual AudioExpected<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() = 0;
};

// The process's session layer.
std::shared_ptr<AudioSessions> system_audio_sessions();

}  // namespace nuvek::platform
