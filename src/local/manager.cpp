/*
 * Keeps one active speech profile and at most one loaded engine, and hands out shared handles to
 * that engine. Activation and on-demand preparation build under the load lock alone, so the state
 * stays readable, then take the state lock to install the result. Where both are held, the load
 * lock comes first. A generation number read before a build is compared afterwards: if an
 * activation, deactivation or cancellation has moved it, the new engine is dropped. Idle eviction
 * unloads the engine but leaves the profile active, so the next preparation loads it again.
 */
#include "local/local.hpp"
#include "local/models_internal.hpp"
#include "local/download_internal.hpp"

#include <fmt/format.h>

#include <thread>

namespace nuvek::local {

namespace {

stt::SttLabel profile_label(std::string_view id) { return stt::SttLabel{std::string(id), stt::SttPrecision::Fp32}; }

}  // namespace

SpeechModelManager::SpeechModelManager(fs::path root, EngineFactory factory, ManagerOptions options)
    : root_(std::move(root)),
      watchdog_deadline_(options.watchdog_deadline),
      factory_(std::move(factory)),
      clock_(options.clock ? std::move(options.clock) : runtime::Clock::system()) {}

std::shared_ptr<SpeechModelManager> new_speech_model_manager(fs::path root, EngineFactory factory,
                                                             ManagerOptions options) {
  return std::make_shared<SpeechModelManager>(std::move(root), std::move(factory), std::move(options));
}

std::optional<std::string> active_profile_id(const std::shared_ptr<SpeechModelManager>& manager) {
  return manager->active_profile_id();
}

void evict_idle_engine(const std::shared_ptr<SpeechModelManager>& manager, std::chrono::seconds idle_limit) {
  manager->evict_idle_engine(idle_limit);
}

std::optional<std::string> SpeechModelManager::active_profile_id() const {
  std::lock_guard lock(state_lock_);
  if (!state_.active) return std::nullopt;
  return state_.active->id;
}

std::optional<ProfileDescriptor> SpeechModelManager::active_profile() const {
  std::lock_guard lock(state_lock_);
  return state_.active;
}

// Null when nothing is loaded. The handle shares ownership, so an engine evicted meanwhile lives
// until its holder lets go; reading it here does not count as use.
EngineHandle SpeechModelManager::loaded_engine() const {
  std::lock_guard lock(state_lock_);
  return state_.loaded ? state_.loaded->second : nullptr;
}

std::optional<runtime::Instant> SpeechModelManager::last_used() const {
  std::lock_guard lock(state_lock_);
  return state_.last_used;
}

uint64_t SpeechModelManager::generation() const {
  std::lock_guard lock(state_lock_);
  return state_.generation;
}

// Yields an engine, an error text, or a null engine without error when the generation moved during
// the wait. Callers hold the load lock but not the state lock, which generation() takes.
std::expected<std::unique_ptr<LocalEngine>, std::string> SpeechModelManager::verify_and_build(
    const ProfileDescriptor& descriptor, uint64_t generation) {
  fs::path dir = profile_dir_for(descriptor);
  InstallVerification v = verify_profile_install(dir, descriptor);
  switch (v.kind()) {
    case InstallVerification::Kind::NotDownloaded:
      return std::unexpected(fmt::format("Parakeet profile {} is not downloaded", descriptor.id));
    case InstallVerification::Kind::NeedsRepair: return std::unexpected(v.reason());
    case InstallVerification::Kind::Verified: break;
  }
  // Right after a download the encoder is being prepared: waiting for it costs less than loading encoder.onnx
  // beside it, which lays the same weights out once more in memory, and the load then opens the prepared one.
  wait_for_encoder_preparation(dir);
  // A deletion of the model ends the wait (it retires the preparation) and cancels the load first: the load is
  // not begun, so the deletion's transaction does not wait for it.
  if (generation != this->generation()) return nullptr;
  auto engine = factory_(dir, descriptor);
  if (!engine) return std::unexpected(engine.error());
  if (!*engine) return std::unexpected(fmt::format("parakeet load {} from {}: no engine", descriptor.id, dir.string()));
  return std::move(*engine);
}

// A failed or cancelled build leaves the active profile and loaded engine untouched. The error
// holds an SttError for those cases and plain text for a failed commit.
std::expected<void, std::variant<stt::SttError, std::string>> SpeechModelManager::activate(
    const ProfileDescriptor& descriptor, const std::function<std::expected<void, std::string>()>* commit) {
  uint64_t g = 0;
  {
    std::lock_guard lock(state_lock_);
    // Moving the generation before waiting for the load lock cancels builds under way: if A
    // started with 5 and B now takes 6, A finds 6 and gives up.
    g = ++state_.generation;
    state_.pending_generation = g;
    state_.pending_id = descriptor.id;
  }
  std::expected<std::unique_ptr<LocalEngine>, std::string> built;
  {
    std::lock_guard load(*load_lock_);
    built = verify_and_build(descriptor, g);
  }
  // Engines that leave the state are destroyed only after the state lock is released.
  std::unique_ptr<LocalEngine> discarded;
  std::optional<ProfileDescriptor> previous_active;
  std::optional<std::pair<ProfileDescriptor, EngineHandle>> previous_loaded;
  std::lock_guard lock(state_lock_);
  bool still_current = state_.generation == g && state_.pending_generation == g && state_.pending_id == descriptor.id;
  if (!built) {
    // Once a newer activation has started, the pending id belongs to that one and must stay.
    if (still_current) state_.pending_id.reset();
    return std::unexpected(stt::SttError::local_model_not_ready(built.error()));
  }
  if (!still_current || !*built) {
    discarded = std::move(*built);
    return std::unexpected(
        stt::SttError::local_model_not_ready(fmt::format("Parakeet activation for {} was canceled", descriptor.id)));
  }
  previous_active = std::move(state_.active);
  previous_loaded = std::move(state_.loaded);
  auto previous_last_used = state_.last_used;
  state_.active = descriptor;
  state_.loaded = std::make_pair(descriptor, std::make_shared<SharedEngine>(std::move(*built)));
  state_.last_used = clock_->now();
  state_.pending_id.reset();
  // The commit runs under the state lock, so other threads see the new profile only once it is
  // stored; it must not call methods here that take that lock. On failure the swaps move the new
  // engine into locals that outlive the lock guard.
  if (commit && *commit) {
    if (auto committed = (*commit)(); !committed) {
      std::swap(state_.active, previous_active);
      std::swap(state_.loaded, previous_loaded);
      state_.last_used = previous_last_used;
      return std::unexpected(committed.error());
    }
  }
  return {};
}

std::expected<void, stt::SttError> SpeechModelManager::activate_profile(const ProfileDescriptor& descriptor) {
  auto r = activate(descriptor, nullptr);
  if (r) return {};
  return std::unexpected(std::get<stt::SttError>(r.error()));
}

std::expected<void, std::string> SpeechModelManager::activate_profile_and_commit(
    const ProfileDescriptor& descriptor, const std::function<std::expected<void, std::string>()>& commit) {
  auto r = activate(descriptor, &commit);
  if (r) return {};
  if (auto* e = std::get_if<stt::SttError>(&r.error())) return std::unexpected(e->display());
  return std::unexpected(std::get<std::string>(r.error()));
}

// Unlike activate(), this reads the generation without moving it and sets no pending id, so it
// cancels no activation, yet a later activation cancels it.
std::expected<SpeechModelManager::Prepared, stt::PrepareError> SpeechModelManager::prepare_active_engine() {
  ProfileDescriptor active;
  uint64_t g = 0;
  {
    std::lock_guard lock(state_lock_);
    if (!state_.active) {
      return std::unexpected(stt::PrepareError{stt::SttError::local_model_not_ready("no active Parakeet profile"),
                                               stt::SttLabel{"parakeet:none", stt::SttPrecision::Unknown}});
    }
    if (state_.loaded && state_.loaded->first.id == state_.active->id) {
      return Prepared{*state_.active, state_.loaded->second};
    }
    active = *state_.active;
    g = state_.generation;
  }
  auto fail = [&](std::string text) {
    return std::unexpected(
        stt::PrepareError{stt::SttError::local_model_not_ready(std::move(text)), profile_label(active.id)});
  };
  // A surplus or replaced engine dies once no lock is held.
  std::unique_ptr<LocalEngine> discarded;
  std::optional<std::pair<ProfileDescriptor, EngineHandle>> replaced;
  std::lock_guard load(*load_lock_);
  {
    std::lock_guard lock(state_lock_);
    // The previous holder of the load lock may have loaded this profile already; looking again
    // avoids a second load.
    if (state_.loaded && state_.loaded->first.id == active.id) return Prepared{active, state_.loaded->second};
  }
  auto built = verify_and_build(active, g);
  if (!built) return fail(built.error());
  std::lock_guard lock(state_lock_);
  // The generation alone is not enough: a preparation begun while an activation was pending shares
  // its number, and that activation may since have made another profile active.
  if (!*built || state_.generation != g || !state_.active || state_.active->id != active.id) {
    discarded = std::move(*built);
    return fail(fmt::format("Parakeet preparation for {} was canceled", active.id));
  }
  // An activation of the same profile releases the load lock before installing its engine, so one
  // may have appeared during this build; the installed one wins.
  if (state_.loaded && state_.loaded->first.id == active.id) {
    discarded = std::move(*built);
    return Prepared{active, state_.loaded->second};
  }
  auto engine = std::make_shared<SharedEngine>(std::move(*built));
  std::swap(replaced, state_.loaded);
  state_.loaded = std::make_pair(active, engine);
  state_.last_used = clock_->now();
  return Prepared{active, engine};
}

// With generation 7 and B pending, deactivating A leaves 7, so B's activation still completes;
// with nothing pending, the step to 8 cancels a preparation of A.
void SpeechModelManager::deactivate_profile(std::string_view id) {
  EngineHandle released;  // destroyed after the lock
  std::lock_guard lock(state_lock_);
  bool p = state_.pending_id == id;
  bool l = state_.loaded && state_.loaded->first.id == id;
  bool a = state_.active && state_.active->id == id;
  if (!p && !l && !a) return;
  if (p) {
    ++state_.generation;
    state_.pending_id.reset();
  } else if (!state_.pending_id) {
    ++state_.generation;
  }
  if (l) {
    released = std::move(state_.loaded->second);
    state_.loaded.reset();
  }
  if (a) state_.active.reset();
  if (!state_.loaded) state_.last_used.reset();
}

// Leaves the active profile and its loaded engine in place. The second branch reaches
// prepare_active_engine, which sets no pending id; it is skipped while another profile is pending,
// since that activation would be cancelled too.
void SpeechModelManager::cancel_loads(std::string_view id) {
  std::lock_guard lock(state_lock_);
  if (state_.pending_id == id) {
    ++state_.generation;
    state_.pending_id.reset();
  } else if (!state_.pending_id && state_.active && state_.active->id == id) {
    ++state_.generation;
  }
}

void SpeechModelManager::evict_idle_engine(runtime::Duration timeout) {
  EngineHandle released;
  {
    std::unique_lock lock(state_lock_, std::try_to_lock);
    if (!lock.owns_lock() || !state_.last_used) return;
    // Reaching the limit counts as idle: with 600 s, an engine used 599 s ago stays and one used
    // 600 s ago goes.
    if (clock_->now() - *state_.last_used < timeout) return;
  }
  std::unique_lock lock(state_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (state_.loaded) released = std::move(state_.loaded->second);
  state_.loaded.reset();
  state_.last_used.reset();
  lock.unlock();
}

// Compares handles, not ids: a fresh engine of the same profile that has already replaced the
// caller's stays loaded.
void SpeechModelManager::drop_engine_if_current(const EngineHandle& engine) {
  EngineHandle released;
  std::lock_guard lock(state_lock_);
  if (state_.loaded && state_.loaded->second == engine) {
    released = std::move(state_.loaded->second);
    state_.loaded.reset();
    state_.last_used.reset();
  }
}

// A late report about a replaced engine matches the id but not the handle, so it does not prolong
// its successor's stay.
void SpeechModelManager::touch_loaded_engine(std::string_view id, const EngineHandle& engine) {
  std::lock_guard lock(state_lock_);
  if (state_.loaded && state_.loaded->first.id == id && state_.loaded->second == engine) {
    state_.last_used = clock_->now();
  }
}

// Needs no loaded engine; a time set without one is simply cleared by evict_idle_engine.
void SpeechModelManager::touch_active_profile(std::string_view id) {
  std::lock_guard lock(state_lock_);
  if (state_.active && state_.active->id == id) state_.last_used = clock_->now();
}

}  // namespace nuvek::local
