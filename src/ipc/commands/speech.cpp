#include "ipc/commands/commands.hpp"

#include "db/db.hpp"
#include "local/local.hpp"
#include "log/log.hpp"
#include "platform/memory.hpp"
#include "settings/settings.hpp"
#include "workflows/custom_endpoints.hpp"
#include "workflows/keys.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>

// The local speech model commands (speech_*) and the workflow editor's model catalogue (models_catalog).
namespace nuvek::ipc {
namespace {

constexpr std::string_view kModelsTarget = "nuvek_core::ipc::models";

using local::ProfileDescriptor;

// The registered profile table (tests install small ones), else the built-in one.
std::vector<ProfileDescriptor> profiles_of(const platform::AppHandle& app) {
  if (auto table = app.try_state<local::ProfileTable>()) return table->profiles;
  return local::profile_descriptors();
}

local::ProfileLookup lookup_of(const platform::AppHandle& app) {
  auto table = app.try_state<local::ProfileTable>();
  if (!table) return {};
  return [table](std::string_view id) -> std::optional<ProfileDescriptor> {
    for (const auto& d : table->profiles)
      if (d.id == id) return d;
    return std::nullopt;
  };
}

std::expected<ProfileDescriptor, std::string> find_profile(const platform::AppHandle& app, std::string_view id) {
  for (auto& d : profiles_of(app))
    if (d.id == id) return std::move(d);
  return std::unexpected(std::string(local::kUnknownSpeechModelText) + std::string(id));
}

void emit_changed(const platform::AppHandle& app) { local::emit_speech_models_changed(app); }

CommandResult unit_or(const std::expected<void, std::string>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

// What the status commands read, and the profiles whose status a verification running meanwhile decides.
struct Listed {
  std::vector<local::SpeechModelDto> dtos;
  std::vector<std::string> undecided;
};

// A status read beside a running verification of the profile answered without waiting for it; once that one has
// ended (the verification here waits for it, then finds its marker), "speech_models_changed" tells the page when
// the status differs from the answer, so that it reads the list again.
void settle_undecided(const platform::AppHandle& app, const std::shared_ptr<local::SpeechModelManager>& manager,
                      const std::shared_ptr<runtime::Runtime>& rt, const std::vector<ProfileDescriptor>& profiles,
                      const Listed& listed) {
  if (listed.undecided.empty()) return;
  std::vector<std::pair<ProfileDescriptor, local::SpeechModelStatus>> answered;
  for (const auto& dto : listed.dtos) {
    if (std::find(listed.undecided.begin(), listed.undecided.end(), dto.id) == listed.undecided.end()) continue;
    for (const auto& d : profiles)
      if (d.id == dto.id) answered.emplace_back(d, dto.status);
  }
  boost::asio::post(rt->blocking_executor(), [app, manager, answered] {
    for (const auto& [d, status] : answered) {
      if (local::speech_model_status(manager->root(), d, manager->active_profile_id()) != status) {
        emit_changed(app);
        return;
      }
    }
  });
}

void bind_catalog(CommandTable& table) {
  table.bind_async("models_catalog", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto byok = c.service<workflows::ByokState>("byok");
    auto database = c.service<db::Db>("db");
    auto manager = c.service<local::SpeechModelManager>("parakeet");
    auto config = c.service<local::LocalModelsConfig>("localConfig");
    auto settings = c.service<settings::Settings>("settings");
    auto rt = c.service<runtime::Runtime>("runtime");
    bool local_enabled = config->parakeet_enabled();

    local::CatalogSources sources;
    sources.has_key = [keys = byok->keys](const domain::ProviderId& p) { return keys && keys->has(p); };
    sources.custom_endpoints = [database]() -> local::CustomEndpointList {
      auto rows = workflows::list_custom_endpoints(*database);
      if (!rows) return std::unexpected(rows.error().display());
      return workflows::custom_endpoints_for_catalog(*rows);
    };
    sources.requested_id = [settings] { return settings->get(settings::keys::kActiveSpeechModelId); };
    sources.manager = manager;
    sources.root = manager->root();
    sources.find = lookup_of(c.app());
    auto build = [sources, local_enabled] { return local::build_model_catalog(sources, local_enabled); };
    auto building = runtime::on_blocking(rt->blocking_executor(), runtime::catch_failure(std::move(build)));
    auto built = co_await std::move(building);
    if (!built) {
      log::error(kModelsTarget, "models_catalog blocking task failed: {}", built.error());
      co_return fail("model catalog task failed: " + built.error());
    }
    if (!*built) co_return fail(built->error());
    co_return boundary::write(**built);
  });
}

}  // namespace

void bind_speech_commands(CommandTable& table) {
  table.bind_sync("speech_local_stt_available", [](CommandContext&) -> CommandResult { return Json(true); });

  table.bind_sync("speech_get_active", [](CommandContext& c) -> CommandResult {
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto active = manager->active_profile_id();
    // The result is text: with no active model it is the empty text, never null.
    return Json(active.value_or(std::string()));
  });

  // The four commands below verify, take the manager's operation lock or delete a model folder: each runs on the
  // blocking pool, so that the thread serving the windows never waits for a hash pass of the model, for an
  // activation that waits for the encoder's preparation and loads, or for a folder of gigabytes to go. The page
  // awaits them as it awaits every command.
  table.bind_async("speech_models", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    platform::AppHandle app = c.app();
    auto profiles = profiles_of(app);
    auto list = [manager, profiles] {
      bool low_memory = local::is_low_memory(platform::total_physical_memory());
      Listed listed;
      listed.dtos = local::speech_model_dtos(manager->root(), profiles, manager->active_profile_id(), low_memory,
                                             &listed.undecided);
      return listed;
    };
    auto listing = runtime::on_blocking(rt, std::move(list));
    Listed listed = co_await std::move(listing);
    settle_undecided(app, manager, rt, profiles, listed);
    co_return boundary::write(listed.dtos);
  });

  table.bind_async("speech_model_status", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("modelId");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    platform::AppHandle app = c.app();
    auto descriptor = find_profile(app, id);
    if (!descriptor) co_return fail(descriptor.error());
    auto read = [manager, d = *descriptor] {
      Listed listed;
      bool undecided = false;
      listed.dtos.push_back(local::SpeechModelDto{
          .id = d.id,
          .status = local::speech_model_status_now(manager->root(), d, manager->active_profile_id(), &undecided)});
      if (undecided) listed.undecided.push_back(d.id);
      return listed;
    };
    auto reading = runtime::on_blocking(rt, std::move(read));
    Listed listed = co_await std::move(reading);
    settle_undecided(app, manager, rt, {*descriptor}, listed);
    co_return boundary::write(listed.dtos.front().status);
  });

  table.bind_async("speech_set_active", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    platform::AppHandle app = c.app();
    auto descriptor = find_profile(app, id);
    if (!descriptor) co_return fail(descriptor.error());
    // Verification may hash the whole model: it runs on the blocking pool, like the activation.
    auto verify = [manager, d = *descriptor] { return local::verify_profile_install(manager->root() / d.id, d); };
    auto verifying = runtime::on_blocking(rt->blocking_executor(), runtime::catch_failure(std::move(verify)));
    auto verified = co_await std::move(verifying);
    if (!verified) co_return fail("activation task failed: " + verified.error());
    if (verified->kind() == local::InstallVerification::Kind::NotDownloaded)
      co_return fail("speech model is not downloaded: " + id);
    if (verified->kind() == local::InstallVerification::Kind::NeedsRepair) co_return fail(verified->reason());
    auto activate = [manager, settings, d = *descriptor] {
      return local::activate_and_store_profile(*settings, *manager, d);
    };
    auto activating = runtime::on_blocking(rt->blocking_executor(), runtime::catch_failure(std::move(activate)));
    auto activated = co_await std::move(activating);
    if (!activated) co_return fail("activation task failed: " + activated.error());
    if (!*activated) co_return fail(activated->error());
    emit_changed(app);
    co_return Json(nullptr);
  });

  table.bind_async("speech_deactivate", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    platform::AppHandle app = c.app();
    auto descriptor = find_profile(app, id);
    if (!descriptor) co_return fail(descriptor.error());
    auto deactivate = [settings, manager, id] { return local::deactivate_and_clear_stored(*settings, *manager, id); };
    auto deactivating = runtime::on_blocking(rt, std::move(deactivate));
    std::expected<void, std::string> done = co_await std::move(deactivating);
    if (!done) co_return fail(done.error());
    emit_changed(app);
    co_return Json(nullptr);
  });

  table.bind_async("speech_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    platform::AppHandle app = c.app();
    auto descriptor = find_profile(app, id);
    if (!descriptor) co_return fail(descriptor.error());
    // The flag is taken on the pool, where the deletion runs: a job that never ran never held it.
    auto remove = [settings, manager, d = *descriptor]() -> std::expected<void, std::string> {
      if (!local::try_take_model_download_busy()) return std::unexpected(std::string(local::kModelDownloadBusyText));
      return local::delete_profile_with_rollback(*settings, *manager, d);
    };
    auto removing = runtime::on_blocking(rt, std::move(remove));
    std::expected<void, std::string> done = co_await std::move(removing);
    if (!done) co_return fail(done.error());
    emit_changed(app);
    co_return Json(nullptr);
  });

  table.bind_sync("speech_download", [](CommandContext& c) -> CommandResult {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    platform::AppHandle app = c.app();
    local::DownloadJob job;
    job.emit = local::app_progress_sink(app);
    job.manager = manager;
    job.models_root = manager->root();
    if (auto preparation = app.try_state<local::EncoderPreparation>()) job.prepare_encoder = preparation->prepare;
    local::DownloadFollowUp follow{*settings, rt->blocking_executor(), [app] { emit_changed(app); }};
    return unit_or(local::start_speech_download(id, lookup_of(app), std::move(job), std::move(follow), rt->executor()));
  });

  bind_catalog(table);
}

}  // namespace nuvek::ipc
