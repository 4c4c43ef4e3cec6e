// The stored choice of the active model and the manager change together, each change as one transaction under
// the manager's operation lock, undoing what was done when a later step fails.
#include "local/local.hpp"
#include "local/download_internal.hpp"
#include "local/models_internal.hpp"

#include <fmt/format.h>

namespace nuvek::local {

std::atomic<bool> MODEL_DOWNLOAD_BUSY{false};

bool try_take_model_download_busy() {
  bool expected = false;
  return MODEL_DOWNLOAD_BUSY.compare_exchange_strong(expected, true);
}

void release_model_download_busy() { MODEL_DOWNLOAD_BUSY.store(false); }

namespace {

// Releases the download flag when a deletion ends by an exception.
struct BusyOnUnwind {
  ~BusyOnUnwind() {
    if (std::uncaught_exceptions() > armed_at) release_model_download_busy();
  }
  int armed_at = std::uncaught_exceptions();
};

}  // namespace

std::expected<void, std::string> delete_profile_dir(const fs::path& root, const ProfileDescriptor& descriptor) {
  struct Release {
    ~Release() { release_model_download_busy(); }
  } release;
  fs::path dir = root / descriptor.id;
  // A preparation of the encoder may still run (for half a minute with the real model): retired first, it moves
  // nothing into the folder from here on, so the folder goes at once.
  retire_encoder_preparation(dir);
  // What preparations of the profile left in the models folder goes with it, the retired one's included.
  remove_profile_staging(root, descriptor.id);
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return {};
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected("io: " + ec.message());
  return {};
}

std::expected<std::optional<std::string>, std::string> get_active_speech_model_id(const settings::Settings& settings) {
  return settings.get(settings::keys::kActiveSpeechModelId);
}

std::expected<void, std::string> set_active_speech_model_id(const settings::Settings& settings,
                                                            std::string_view value) {
  if (auto r = settings.set(settings::keys::kActiveSpeechModelId, value); !r)
    return std::unexpected("store: " + r.error());
  return {};
}

std::expected<void, std::string> store_active_speech_model_id(const settings::Settings& settings,
                                                              std::string_view value, std::string_view previous) {
  auto written = set_active_speech_model_id(settings, value);
  if (!written) (void)set_active_speech_model_id(settings, previous);
  return written;
}

std::expected<bool, std::string> reactivate_if_active(const settings::Settings& settings, SpeechModelManager& manager,
                                                      const ProfileDescriptor& descriptor) {
  return manager.run_under_operation_lock([&]() -> std::expected<bool, std::string> {
    auto stored = get_active_speech_model_id(settings);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != descriptor.id) return false;
    auto activated = manager.activate_profile(descriptor);
    if (activated) return true;
    std::string e = activated.error().display();
    auto again = get_active_speech_model_id(settings);
    if (!again) return std::unexpected(again.error());
    if (*again == descriptor.id) {
      if (auto cleared = set_active_speech_model_id(settings, ""); !cleared) {
        return std::unexpected(fmt::format("{}; failed to clear unusable active profile: {}", e, cleared.error()));
      }
    }
    return std::unexpected(e);
  });
}

std::expected<bool, std::string> read_active_speech_model(const settings::Settings& settings,
                                                          SpeechModelManager& manager,
                                                          const ProfileDescriptor& descriptor) {
  return manager.run_under_operation_lock([&]() -> std::expected<bool, std::string> {
    auto stored = get_active_speech_model_id(settings);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != descriptor.id) return false;
    // Chosen while its encoder was being prepared: its load waited for the preparation, nothing to load again.
    if (manager.active_profile_id() == descriptor.id) return false;
    if (auto activated = manager.activate_profile(descriptor); !activated) {
      return std::unexpected(activated.error().display());
    }
    return true;
  });
}

std::expected<void, std::string> activate_and_store_profile(const settings::Settings& settings,
                                                            SpeechModelManager& manager,
                                                            const ProfileDescriptor& descriptor) {
  return manager.run_under_operation_lock([&]() -> std::expected<void, std::string> {
    auto stored = get_active_speech_model_id(settings);
    if (!stored) return std::unexpected(stored.error());
    std::string previous = stored->value_or("");
    return manager.activate_profile_and_commit(
        descriptor, [&] { return store_active_speech_model_id(settings, descriptor.id, previous); });
  });
}

std::expected<void, std::string> deactivate_and_clear_stored(const settings::Settings& settings,
                                                             SpeechModelManager& manager, std::string_view id) {
  return manager.run_under_operation_lock([&]() -> std::expected<void, std::string> {
    auto stored = get_active_speech_model_id(settings);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != id) return {};
    if (auto cleared = store_active_speech_model_id(settings, "", id); !cleared) return cleared;
    manager.deactivate_profile(id);
    return {};
  });
}

std::expected<void, std::string> delete_profile_with_rollback(const settings::Settings& settings,
                                                              SpeechModelManager& manager,
                                                              const ProfileDescriptor& descriptor) {
  BusyOnUnwind busy_guard;
  // An activation that holds the operation lock may be waiting for the encoder's preparation of this model (half
  // a minute with the real one) and then load it: cancelled first and its wait ended, it gives the lock up at
  // once instead of after a preparation and a load of the model this removes.
  manager.cancel_loads(descriptor.id);
  retire_encoder_preparation(manager.profile_dir_for(descriptor));
  return manager.run_under_operation_lock([&]() -> std::expected<void, std::string> {
    const std::string& id = descriptor.id;
    auto stored = get_active_speech_model_id(settings);
    if (!stored) {
      release_model_download_busy();
      return std::unexpected(stored.error());
    }
    bool was_stored = *stored == id;
    std::optional<ProfileDescriptor> snapshot;
    if (auto active = manager.active_profile(); active && active->id == id) snapshot = std::move(active);
    if (was_stored) {
      if (auto cleared = store_active_speech_model_id(settings, "", id); !cleared) {
        release_model_download_busy();
        return cleared;
      }
    }
    manager.deactivate_profile(id);
    auto deleted = delete_profile_dir(manager.root(), descriptor);
    if (deleted) return {};
    const std::string& d = deleted.error();
    if (snapshot) {
      if (auto back = manager.activate_profile(*snapshot); !back) {
        return std::unexpected(fmt::format("{}; {} rollback failed: {}", d, "runtime", back.error().display()));
      }
    }
    if (was_stored) {
      if (auto restored = store_active_speech_model_id(settings, id, ""); !restored) {
        return std::unexpected(fmt::format("{}; {} rollback failed: {}", d, "settings", restored.error()));
      }
    }
    return std::unexpected(d);
  });
}

}  // namespace nuvek::local
