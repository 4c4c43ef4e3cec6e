// The process's audio layers on Linux: capture through PortAudio, with the virtual microphone or a fixed list of
// devices in front of it when the environment names them; playback through PortAudio; no per-application
// session layer, so nothing is ever ducked.
#include "platform/audio_sessions.hpp"
#include "platform/headless/listed_capture.hpp"
#include "platform/headless/virtual_mic.hpp"
#include "platform/linux/audio/portaudio.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace nuvek::platform {

namespace {

// ---- a default endpoint without sessions ----

class EmptyEnumerator final : public SessionEnumerator {
 public:
  AudioExpected<int> count() override { return 0; }
  AudioExpected<std::unique_ptr<SessionControl>> session(int index) override {
    return std::unexpected(fmt::format("no session {}", index));
  }
};

class EmptyManager final : public SessionManager {
 public:
  AudioExpected<std::unique_ptr<SessionEnumerator>> session_enumerator() override {
    return std::make_unique<EmptyEnumerator>();
  }
};

class EmptyEndpoint final : public AudioEndpoint {
 public:
  AudioExpected<std::unique_ptr<SessionManager>> activate_session_manager() override {
    return std::make_unique<EmptyManager>();
  }
};

class EmptyDevices final : public DeviceEnumerator {
 public:
  AudioExpected<std::unique_ptr<AudioEndpoint>> default_render_endpoint() override {
    return std::make_unique<EmptyEndpoint>();
  }
};

class EmptySessions final : public AudioSessions {
 public:
  ThreadSetupResult setup_thread() override { return {ThreadSetup::Initialized, 0}; }
  void release_thread() override {}
  uint32_t current_process_id() override { return static_cast<uint32_t>(::getpid()); }
  AudioExpected<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() override {
    return std::make_unique<EmptyDevices>();
  }
};

}  // namespace

CaptureBackend& system_capture_backend() {
  static const std::unique_ptr<CaptureBackend> backend = [] {
    std::unique_ptr<CaptureBackend> virtual_mic;
    const char* path = std::getenv("NUVEK_VIRTUAL_MIC");
    if (path != nullptr && *path != '\0') virtual_mic = make_virtual_mic_backend(VirtualMicOptions{path});
    auto listed = capture_devices_from_env();
    auto real = !listed   ? make_failed_capture_backend(listed.error())
                : *listed ? make_listed_capture_backend(std::move(**listed))
                          : make_portaudio_backend();
    return combine_capture_backends(std::move(virtual_mic), std::move(real));
  }();
  return *backend;
}

std::shared_ptr<SoundPlayer> system_sound_player() {
  static const std::shared_ptr<SoundPlayer> player = make_portaudio_player();
  return player;
}

std::shared_ptr<AudioSessions> system_audio_sessions() {
  static const std::shared_ptr<AudioSessions> sessions = std::make_shared<EmptySessions>();
  return sessions;
}

bool is_remote_session() { return false; }

}  // namespace nuvek::platform
