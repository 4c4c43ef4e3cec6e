#include "audio/duck.hpp"

#include "log/log.hpp"

namespace nuvek::audio {

namespace {

constexpr std::string_view kLogTarget = "nuvek_core::audio::duck::windows_impl";
constexpr std::string_view kCommandTarget = "nuvek_core::ipc::duck_audio";

}  // namespace

AudioDucker::AudioDucker(std::shared_ptr<platform::AudioSessions> sessions) : sessions_(std::move(sessions)) {
  const platform::ThreadSetupResult setup = sessions_->setup_thread();
  usable_ = setup.outcome != platform::ThreadSetup::Failed;
  uninitialize_ = setup.outcome == platform::ThreadSetup::Initialized;
  if (!usable_) {
    log::warn(kLogTarget, "AudioDucker: CoInitializeEx failed: HRESULT(0x{:08X}) \u2014 ducking disabled", setup.code);
  }
}

AudioDucker::AudioDucker() : AudioDucker(platform::system_audio_sessions()) {}

AudioDucker::~AudioDucker() {
  unduck();
  saved_.clear();
  if (uninitialize_) sessions_->release_thread();
}

void AudioDucker::duck() {
  if (!saved_.empty()) {
    log::warn(kLogTarget, "duck: already ducked, skipping");
    return;
  }
  if (!usable_) return;
  const uint32_t own_pid = sessions_->current_process_id();

  auto devices = sessions_->create_device_enumerator();
  if (!devices) return log::warn(kLogTarget, "duck: CoCreateInstance(MMDeviceEnumerator) failed: {}", devices.error());
  auto endpoint = (*devices)->default_render_endpoint();
  if (!endpoint) return log::warn(kLogTarget, "duck: GetDefaultAudioEndpoint failed: {}", endpoint.error());
  auto manager = (*endpoint)->activate_session_manager();
  if (!manager) return log::warn(kLogTarget, "duck: Activate(IAudioSessionManager2) failed: {}", manager.error());
  auto list = (*manager)->session_enumerator();
  if (!list) return log::warn(kLogTarget, "duck: GetSessionEnumerator failed: {}", list.error());
  auto count = (*list)->count();
  if (!count) return log::warn(kLogTarget, "duck: GetCount failed: {}", count.error());

  for (int i = 0; i < *count; ++i) {
    auto control = (*list)->session(i);
    if (!control) {
      log::warn(kLogTarget, "duck: GetSession({}) failed: {}", i, control.error());
      continue;
    }
    auto process = (*control)->process_control();
    if (!process) {
      log::warn(kLogTarget, "duck: QI IAudioSessionControl2[{}] failed: {}", i, process.error());
      continue;
    }
    auto pid = (*process)->process_id();
    if (!pid) {
      log::warn(kLogTarget, "duck: GetProcessId[{}] failed: {}", i, pid.error());
      continue;
    }
    if (*pid == own_pid) continue;
    auto volume = (*control)->volume();
    if (!volume) {
      log::warn(kLogTarget, "duck: QI ISimpleAudioVolume[{}] failed: {}", i, volume.error());
      continue;
    }
    auto level = (*volume)->master_volume();
    if (!level) {
      log::warn(kLogTarget, "duck: GetMasterVolume[{}] pid={} failed: {}", i, *pid, level.error());
      continue;
    }
    if (auto muted = (*volume)->set_master_volume(0.0f); !muted) {
      log::warn(kLogTarget, "duck: SetMasterVolume(0.0)[{}] pid={} failed: {}", i, *pid, muted.error());
      continue;
    }
    saved_.push_back(Saved{std::move(*volume), *level});
  }
  log::debug(kLogTarget, "duck: muted {} sessions (skipped our pid={})", saved_.size(), own_pid);
}

void AudioDucker::unduck() {
  if (saved_.empty()) return;
  for (size_t i = 0; i < saved_.size(); ++i) {
    const Saved& s = saved_[i];
    if (auto restored = s.volume->set_master_volume(s.level); !restored) {
      log::warn(kLogTarget, "unduck: SetMasterVolume({:.2f})[{}] failed: {}", s.level, i, restored.error());
    }
  }
  saved_.clear();
  log::debug(kLogTarget, "unduck: restored all sessions");
}

bool duck_audio_get(const settings::Settings& s) { return s.get(settings::keys::kDuckAudioEnabled); }

std::expected<void, std::string> duck_audio_set(const settings::Settings& s, bool enabled) {
  auto saved = s.set(settings::keys::kDuckAudioEnabled, enabled);
  if (saved) return {};
  std::string message = fmt::format("duck_audio_set({}) failed: {}", enabled, saved.error());
  log::warn(kCommandTarget, "{}", message);
  return std::unexpected(std::move(message));
}

}  // namespace nuvek::audio
