// The speech model manager: the active profile and its loaded engine, one inference at a time.
#pragma once

#include "local/profiles.hpp"
#include "runtime/clock.hpp"
#include "stt/engine.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nuvek::local {

namespace fs = std::filesystem;

// 255: no language.
inline constexpr uint8_t kNoLanguage = 255;

// A model ready to transcribe 16 kHz mono float samples.
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual std::expected<std::string, stt::SttError> transcribe(std::span<const float> samples, uint8_t language) = 0;
};

// A loaded engine behind its own lock: one inference at a time. Whoever holds a reference keeps it alive.
struct SharedEngine {
  explicit SharedEngine(std::unique_ptr<LocalEngine> e) : engine(std::move(e)) {}
  std::timed_mutex lock;
  std::unique_ptr<LocalEngine> engine;
};
using EngineHandle = std::shared_ptr<SharedEngine>;

using EngineFactory = std::function<std::expected<std::unique_ptr<LocalEngine>, std::string>(
    const fs::path& profile_dir, const ProfileDescriptor& descriptor)>;

// Loads the profile's model with ONNX Runtime (intra-op threads from the machine's size, 2 window workers).
std::expected<std::unique_ptr<LocalEngine>, std::string> build_engine(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor);
struct ManagerOptions {
  // The clock of the idle bookkeeping; the steady clock when null.
  std::shared_ptr<runtime::Clock> clock;
  // How long an inference waits for an engine still busy with the previous one.
  std::chrono::milliseconds watchdog_deadline{std::chrono::seconds(10)};
};

class SpeechModelManager {
 public:
  SpeechModelManager(fs::path root, EngineFactory factory, ManagerOptions options);
  SpeechModelManager(const SpeechModelManager&) = delete;
  SpeechModelManager& operator=(const SpeechModelManager&) = delete;

  const fs::path& root() const { return root_; }
  std::chrono::milliseconds watchdog_deadline() const { return watchdog_deadline_; }
  fs::path profile_dir_for(const ProfileDescriptor& descriptor) const { return root_ / descriptor.id; }

  std::optional<std::string> active_profile_id() const;
  std::optional<ProfileDescriptor> active_profile() const;
  EngineHandle loaded_engine() const;
  std::optional<runtime::Instant> last_used() const;
  // Raised by every activation and by deactivations; a load in flight is cancelled when it changes.
  uint64_t generation() const;

  struct Prepared {
    ProfileDescriptor descriptor;
    EngineHandle engine;
  };
  // The active profile's engine, loaded now unless cached. Blocking.
  std::expected<Prepared, stt::PrepareError> prepare_active_engine();
  // Verifies and loads the profile and makes it the active one. Blocking; only inside the transactions.
  std::expected<void, stt::SttError> activate_profile(const ProfileDescriptor& descriptor);
  // The same, and `commit` runs under the state lock right after the new profile is installed; when it fails
  // the previous profile, engine and last-use time are put back and its failure is the result. Activation
  // failures come back as the SttError display text.
  std::expected<void, std::string> activate_profile_and_commit(
      const ProfileDescriptor& descriptor, const std::function<std::expected<void, std::string>()>& commit);
  void deactivate_profile(std::string_view id);
  // Cancels, without waiting for it, an activation of the profile in flight and a dictation's load of it: each
  // ends at its next step (once its verification or its wait for the encoder's preparation is over) with the
  // cancelled error, and a load not yet begun is not begun. The deletion does this before it waits for the
  // operation lock, so that it does not wait for a load of the model it removes.
  void cancel_loads(std::string_view id);
  // Drops the loaded engine when unused for `timeout`; never waits for a lock.
  void evict_idle_engine(runtime::Duration timeout);
  void drop_engine_if_current(const EngineHandle& engine);
  void touch_loaded_engine(std::string_view id, const EngineHandle& engine);
  void touch_active_profile(std::string_view id);

  // Runs `job` under the operation lock, which serialises activation, deactivation and deletion.
  template <class F>
  auto run_under_operation_lock(F&& job) {
    std::lock_guard<std::mutex> guard(*operation_lock_);
    return std::forward<F>(job)();
  }

  // Holds the state lock (the eviction only tries it; tests use this to see that).
  std::unique_lock<std::mutex> hold_state_lock() const { return std::unique_lock<std::mutex>(state_lock_); }

 private:
  struct State {
    std::optional<ProfileDescriptor> active;
    std::optional<std::pair<ProfileDescriptor, EngineHandle>> loaded;
    std::optional<runtime::Instant> last_used;
    uint64_t generation = 0;
    uint64_t pending_generation = 0;
    std::optional<std::string> pending_id;
  };
  struct Activation;

  // Verification then construction, under the load lock's holder; no engine (null) when the generation has moved
  // on from `generation` before the construction began.
  std::expected<std::unique_ptr<LocalEngine>, std::string> verify_and_build(const ProfileDescriptor& descriptor,
                                                                            uint64_t generation);
  std::expected<void, std::variant<stt::SttError, std::string>> activate(
      const ProfileDescriptor& descriptor, const std::function<std::expected<void, std::string>()>* commit);

  fs::path root_;
  std::chrono::milliseconds watchdog_deadline_;
  EngineFactory factory_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex state_lock_;
  State state_;
  std::shared_ptr<std::mutex> operation_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::mutex> load_lock_ = std::make_shared<std::mutex>();
};

std::shared_ptr<SpeechModelManager> new_speech_model_manager(fs::path root, EngineFactory factory = build_engine,
                                                             ManagerOptions options = {});
void evict_idle_engine(const std::shared_ptr<SpeechModelManager>& manager, std::chrono::seconds idle_limit);

}  // namespace nuvek::local
