// Housekeeping around the installed model outside of any command: pruning retired profiles, the start-up
// activation of the stored model, and the readiness check of the router and the catalogue.
#include "local/local.hpp"
#include "local/profiles_internal.hpp"
#include "local/download_internal.hpp"
#include "local/models_internal.hpp"
#include "log/log.hpp"
#include "platform/file_meta.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace nuvek::local {

std::expected<void, std::string> migrate_stored_speech_model_id(const settings::Settings& settings) {
  std::optional<std::string> saved = settings.get(settings::keys::kActiveSpeechModelId);
  if (saved && saved->empty()) saved.reset();
  if (!saved) return {};
  auto migrated = migrate_speech_model_id(saved);
  if (migrated == saved) return {};
  if (auto r = settings.set(settings::keys::kActiveSpeechModelId, *migrated); !r) {
    return std::unexpected("persist migrated speech model: " + r.error());
  }
  return {};
}

std::expected<size_t, std::string> prune_retired_profiles(const fs::path& root) {
  auto current = find_profile_descriptor(kCurrentProfileId);
  if (!current) {
    log::error("nuvek_core::local::migration", "onnx-dyn descriptor is static");
    std::abort();
  }
  return prune_retired_profiles(root, *current);
}

std::expected<size_t, std::string> prune_retired_profiles(const fs::path& root, const ProfileDescriptor& current) {
  if (!retired_install_present(root)) return 0;
  // Older installs go only once the current one is there and intact.
  if (!verify_profile_install(root / current.id, current).is_verified()) return 0;
  size_t removed = 0;
  for (std::string_view id : RETIRED_PROFILE_IDS) {
    fs::path path = root / id;
    auto meta = platform::entry_meta(path);
    if (!meta) {
      if (meta.error() == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(fmt::format("cannot inspect {}: {}", path.string(), meta.error().message()));
    }
    std::error_code ec;
    auto again = platform::entry_meta(path);
    if (!again) {
      ec = again.error();
    } else if (again->kind == platform::EntryKind::Symlink) {
      // Only the link goes, never what it points to.
      fs::remove(path, ec);
    } else if (again->kind == platform::EntryKind::Directory) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (ec) {
      log::warn("nuvek_core::local::migration", "removing retired Parakeet profile failed: {}",
                fmt::format("{}: {}", path.string(), ec.message()));
      continue;
    }
    ++removed;
  }
  return removed;
}

void prune_retired_profiles_task(const fs::path& root) {
  if (size_t removed = remove_abandoned_staging(root); removed > 0) {
    log::write(log::Level::Info, "nuvek_core::local::model_manager",
               "removed staging folders of preparations cut by the last run", {log::kv("removed", removed)});
  }
  if (auto r = prune_retired_profiles(root); !r) {
    log::warn("nuvek_core", "pruning retired Parakeet profiles failed: {}", r.error());
  }
}

std::optional<std::expected<bool, std::string>> startup_activation_step(const fs::path& profile_dir,
                                                                        const ProfileDescriptor& descriptor,
                                                                        bool download_running,
                                                                        const settings::Settings& settings,
                                                                        SpeechModelManager& manager) {
  if (download_running || !profile_files_present(profile_dir, descriptor)) return std::nullopt;
  return reactivate_if_active(settings, manager, descriptor);
}

std::expected<bool, std::string> check_active_model_blocking(const settings::Settings& settings,
                                                             const ProfileDescriptor& descriptor,
                                                             const std::shared_ptr<SpeechModelManager>& manager) {
  bool busy = MODEL_DOWNLOAD_BUSY.load();
  auto step = startup_activation_step(manager->profile_dir_for(descriptor), descriptor, busy, settings, *manager);
  if (!step) return false;
  return std::move(*step);
}

namespace {

struct ActivationTick {
  settings::Settings settings;
  std::shared_ptr<SpeechModelManager> manager;
  asio::any_io_executor blocking;
  std::function<void()> announce;
  ProfileLookup find;
};

asio::awaitable<void> run_activation_tick(std::shared_ptr<ActivationTick> tick) {
  if (tick->manager->active_profile_id()) co_return;
  auto stored = get_active_speech_model_id(tick->settings);
  if (!stored || !*stored || (*stored)->empty()) co_return;
  std::optional<ProfileDescriptor> descriptor = tick->find(**stored);
  if (!descriptor) co_return;
  auto check = [tick, d = *descriptor] { return check_active_model_blocking(tick->settings, d, tick->manager); };
  auto op = runtime::on_blocking(tick->blocking, runtime::catch_failure(std::move(check)));
  auto outcome = co_await std::move(op);
  if (!outcome) {
    log::error("nuvek_core", "Parakeet startup activation task failed: {}", outcome.error());
  } else if (!*outcome) {
    log::error("nuvek_core", "Parakeet startup activation failed: {}", outcome->error());
  } else if (**outcome && tick->announce) {
    tick->announce();
  }
}

}  // namespace

asio::awaitable<void> startup_activation_tick(settings::Settings settings, std::shared_ptr<SpeechModelManager> manager,
                                              asio::any_io_executor blocking, std::function<void()> announce,
                                              ProfileLookup find) {
  if (!find) find = [](std::string_view id) { return find_profile_descriptor(id); };
  auto tick = std::make_shared<ActivationTick>(ActivationTick{
      std::move(settings), std::move(manager), std::move(blocking), std::move(announce), std::move(find)});
  return run_activation_tick(std::move(tick));
}

LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& active, bool local_enabled,
                                      const fs::path& root) {
  return local_model_ready(requested, active, local_enabled, root,
                           [](std::string_view id) { return find_profile_descriptor(id); });
}

LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& active, bool local_enabled,
                                      const fs::path& root, const ProfileLookup& find) {
  LocalModelReadiness r{.selected = false, .verified = false, .local_enabled = local_enabled};
  std::optional<ProfileDescriptor> descriptor;
  if (requested && active && !requested->empty() && *requested == *active) {
    descriptor = find(*requested);
    r.selected = descriptor.has_value();
  }
  if (r.selected && local_enabled)
    r.verified = verify_profile_install(root / descriptor->id, *descriptor).is_verified();
  return r;
}

void emit_speech_models_changed(const platform::AppHandle& app) {
  constexpr std::string_view kEvent = "speech_models_changed";
  // The speech commands and the start-up activation announce the same change; their failures read alike under
  // the speech commands' target, whichever of them sent it.
  if (auto r = app.emit(kEvent, platform::Json(nullptr)); !r)
    log::warn("nuvek_core::ipc::speech", "emit {} failed: {}", kEvent, r.error());
}

bool LocalModels::parakeet_enabled() const { return config_->parakeet_enabled(); }

std::optional<std::string> LocalModels::active_profile_id() const { return manager_->active_profile_id(); }

stt::LocalModelReadiness LocalModels::local_model_ready(const std::optional<std::string>& requested,
                                                        const std::optional<std::string>& active,
                                                        bool parakeet_enabled) const {
  auto r = local::local_model_ready(requested, active, parakeet_enabled, root_);
  return stt::LocalModelReadiness{.requested_is_active = r.selected, .install_verified = r.verified};
}

}  // namespace nuvek::local
