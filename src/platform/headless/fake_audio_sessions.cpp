// The in-process stand-in for the audio sessions.
#include "platform/headless/fake_audio_sessions.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace nuvek::platform {

namespace {

const char* call_name(SessionCall call) {
  switch (call) {
    case SessionCall::CreateDeviceEnumerator: return "CreateDeviceEnumerator";
    case SessionCall::DefaultRenderEndpoint: return "DefaultRenderEndpoint";
    case SessionCall::ActivateSessionManager: return "ActivateSessionManager";
    case SessionCall::SessionEnumerator: return "SessionEnumerator";
    case SessionCall::Count: return "Count";
    case SessionCall::Session: return "Session";
    case SessionCall::ProcessControl: return "ProcessControl";
    case SessionCall::ProcessId: return "ProcessId";
    case SessionCall::Volume: return "Volume";
    case SessionCall::MasterVolume: return "MasterVolume";
    case SessionCall::SetMasterVolume: return "SetMasterVolume";
  }
  return "?";
}

}  // namespace

// ---- the stand-in ----

struct FakeSessionsState {
  struct Session {
    int id = 0;
    uint32_t pid = 0;
    float level = 1.0f;
    bool ended = false;
  };
  struct Failure {
    SessionCall call;
    std::optional<int> index;
    std::string error;
  };

  mutable std::mutex mutex;
  uint32_t own_pid = 0;
  ThreadSetupResult setup{ThreadSetup::Initialized, 0};
  std::vector<Session> sessions;  // every session ever added, by identifier
  std::vector<Failure> failures;
  std::vector<std::string> calls;
  int releases = 0;

  // Records the call; its injected failure, if any. Caller holds the lock.
  std::optional<std::string> enter(SessionCall call, std::optional<int> index = std::nullopt,
                                   std::optional<float> level = std::nullopt) {
    std::string name = call_name(call);
    if (index) name += fmt::format("[{}]", *index);
    if (level) name += fmt::format("({:.2f})", *level);
    calls.push_back(std::move(name));
    for (const auto& f : failures)
      if (f.call == call && (!f.index || !index || *f.index == *index)) return f.error;
    return std::nullopt;
  }

  std::vector<int> live() const {
    std::vector<int> ids;
    for (const auto& s : sessions)
      if (!s.ended) ids.push_back(s.id);
    return ids;
  }
};

namespace {

using StatePtr = std::shared_ptr<FakeSessionsState>;

class FakeVolume final : public SessionVolume {
 public:
  FakeVolume(StatePtr s, int id, int index) : s_(std::move(s)), id_(id), index_(index) {}

  AudioExpected<float> master_volume() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::MasterVolume, index_)) return std::unexpected(*e);
    auto& session = s_->sessions[static_cast<size_t>(id_)];
    if (session.ended) return std::unexpected(std::string("session ended"));
    return session.level;
  }

  AudioResult set_master_volume(float level) override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::SetMasterVolume, index_, level)) return std::unexpected(*e);
    auto& session = s_->sessions[static_cast<size_t>(id_)];
    if (session.ended) return std::unexpected(std::string("session ended"));
    session.level = level;
    return {};
  }

 private:
  StatePtr s_;
  int id_;
  int index_;
};

class FakeProcessControl final : public SessionProcessControl {
 public:
  FakeProcessControl(StatePtr s, int id, int index) : s_(std::move(s)), id_(id), index_(index) {}

  AudioExpected<uint32_t> process_id() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::ProcessId, index_)) return std::unexpected(*e);
    return s_->sessions[static_cast<size_t>(id_)].pid;
  }

 private:
  StatePtr s_;
  int id_;
  int index_;
};

class FakeControl final : public SessionControl {
 public:
  FakeControl(StatePtr s, int id, int index) : s_(std::move(s)), id_(id), index_(index) {}

  AudioExpected<std::unique_ptr<SessionProcessControl>> process_control() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::ProcessControl, index_)) return std::unexpected(*e);
    return std::make_unique<FakeProcessControl>(s_, id_, index_);
  }

  AudioExpected<std::shared_ptr<SessionVolume>> volume() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::Volume, index_)) return std::unexpected(*e);
    return std::make_shared<FakeVolume>(s_, id_, index_);
  }

 private:
  StatePtr s_;
  int id_;
  int index_;
};

class FakeEnumerator final : public SessionEnumerator {
 public:
  explicit FakeEnumerator(StatePtr s) : s_(std::move(s)) {}

  AudioExpected<int> count() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::Count)) return std::unexpected(*e);
    return static_cast<int>(s_->live().size());
  }

  AudioExpected<std::unique_ptr<SessionControl>> session(int index) override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::Session, index)) return std::unexpected(*e);
    auto ids = s_->live();
    if (index < 0 || static_cast<size_t>(index) >= ids.size()) return std::unexpected(std::string("no such session"));
    return std::make_unique<FakeControl>(s_, ids[static_cast<size_t>(index)], index);
  }

 private:
  StatePtr s_;
};

class FakeManager final : public SessionManager {
 public:
  explicit FakeManager(StatePtr s) : s_(std::move(s)) {}
  AudioExpected<std::unique_ptr<SessionEnumerator>> session_enumerator() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::SessionEnumerator)) return std::unexpected(*e);
    return std::make_unique<FakeEnumerator>(s_);
  }

 private:
  StatePtr s_;
};

class FakeEndpoint final : public AudioEndpoint {
 public:
  explicit FakeEndpoint(StatePtr s) : s_(std::move(s)) {}
  AudioExpected<std::unique_ptr<SessionManager>> activate_session_manager() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::ActivateSessionManager)) return std::unexpected(*e);
    return std::make_unique<FakeManager>(s_);
  }

 private:
  StatePtr s_;
};

class FakeDevices final : public DeviceEnumerator {
 public:
  explicit FakeDevices(StatePtr s) : s_(std::move(s)) {}
  AudioExpected<std::unique_ptr<AudioEndpoint>> default_render_endpoint() override {
    std::lock_guard lock(s_->mutex);
    if (auto e = s_->enter(SessionCall::DefaultRenderEndpoint)) return std::unexpected(*e);
    return std::make_unique<FakeEndpoint>(s_);
  }

 private:
  StatePtr s_;
};

}  // namespace

FakeAudioSessions::FakeAudioSessions(uint32_t own_pid) : state_(std::make_shared<FakeSessionsState>()) {
  state_->own_pid = own_pid;
}

FakeAudioSessions::~FakeAudioSessions() = default;

ThreadSetupResult FakeAudioSessions::setup_thread() {
  std::lock_guard lock(state_->mutex);
  state_->calls.emplace_back("SetupThread");
  return state_->setup;
}

void FakeAudioSessions::release_thread() {
  std::lock_guard lock(state_->mutex);
  state_->calls.emplace_back("ReleaseThread");
  ++state_->releases;
}

uint32_t FakeAudioSessions::current_process_id() {
  std::lock_guard lock(state_->mutex);
  return state_->own_pid;
}

AudioExpected<std::unique_ptr<DeviceEnumerator>> FakeAudioSessions::create_device_enumerator() {
  std::lock_guard lock(state_->mutex);
  if (auto e = state_->enter(SessionCall::CreateDeviceEnumerator)) return std::unexpected(*e);
  return std::make_unique<FakeDevices>(state_);
}

int FakeAudioSessions::add_session(uint32_t pid, float level) {
  std::lock_guard lock(state_->mutex);
  const int id = static_cast<int>(state_->sessions.size());
  state_->sessions.push_back({id, pid, level, false});
  return id;
}

void FakeAudioSessions::end_session(int id) {
  std::lock_guard lock(state_->mutex);
  state_->sessions.at(static_cast<size_t>(id)).ended = true;
}

float FakeAudioSessions::level(int id) const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.at(static_cast<size_t>(id)).level;
}

void FakeAudioSessions::set_level(int id, float level) {
  std::lock_guard lock(state_->mutex);
  state_->sessions.at(static_cast<size_t>(id)).level = level;
}

void FakeAudioSessions::set_thread_setup(ThreadSetupResult result) {
  std::lock_guard lock(state_->mutex);
  state_->setup = result;
}

void FakeAudioSessions::fail(SessionCall call, std::string error, std::optional<int> index) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back({call, index, std::move(error)});
}

void FakeAudioSessions::clear_failures() {
  std::lock_guard lock(state_->mutex);
  state_->failures.clear();
}

std::vector<std::string> FakeAudioSessions::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

int FakeAudioSessions::releases() const {
  std::lock_guard lock(state_->mutex);
  return state_->releases;
}

}  // namespace nuvek::platform
