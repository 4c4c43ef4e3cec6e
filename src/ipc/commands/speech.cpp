/*
 * Serves the local speech models: listing, status, activation, download and deletion, plus the
 * model catalogue. Apart from the download, which passes on a lookup, commands that take a model
 * id resolve it to a profile before they touch the model. Verification, activation and the
 * catalogue build run on the blocking pool while their coroutine waits; the other handlers answer
 * synchronously. Activation, deactivation and deletion announce the change only after they have
 * succeeded, and a download carries the same announcement as a callback.
 */
#include "ipc/commands/commands.hpp"

#include "db/db.hpp"
#include "local/local.hpp"
#include "log/log.hpp"
#include "platform/memory.hpp"
#include "settings/settings.hpp"
#include "workflows/custom_endpoints.hpp"
#include "workflows/keys.hpp"

#include <fmt/format.h>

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

// With no registered table this returns a default-constructed lookup, whereas profiles_of falls
// back to the built-in list.
local::ProfileLookup lookup_of(const platform::AppHandle& app) {
  auto table = app.try_state<local::ProfileTable>();
  if (!table) return {};
  // The lambda captures the table handle itself, so the lookup stays usable after the handler that
  // made it has returned. It hands out copies, and the first matching id wins.
  return [table](std::string_view id) -> std::optional<ProfileDescriptor> {
    for (const auto& d : table->profiles)
      if (d.id == id) return d;
    return std::nullopt;
  };
}

std::expected<ProfileDescriptor, std::string> find_profile(const platform::AppHandle& app, std::string_view id) {
  // profiles_of returns a fresh vector that lives until the loop ends, so moving a descriptor out
  // of it leaves the registered table untouched. For an unknown id "abc" the error is the fixed
  // text followed by "abc".
  for (auto& d : profiles_of(app))
    if (d.id == id) return std::move(d);
  return std::unexpected(std::string(local::kUnknownSpeechModelText) + std::string(id));
}

void emit_changed(const platform::AppHandle& app) { local::emit_speech_models_changed(app); }

CommandResult unit_or(const std::expected<void, std::string>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

void bind_catalog(CommandTable& table) {
  table.bind_async("models_catalog", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto byok = c.service<workflows::ByokState>("byok");
    auto database = c.service<db::Db>("db");
    auto manager = c.service<local::SpeechModelManager>("parakeet");
    auto config = c.service<local::LocalModelsConfig>("localConfig");
    auto settings = c.service<settings::Settings>("settings");
    auto rt = c.service<runtime::Runtime>("runtime");
    // Read before the build is handed over, so the whole catalogue is built with one value of the
    // flag.
    bool local_enabled = config->parakeet_enabled();

    local::CatalogSources sources;
    // The sources are callbacks with captured handles: keys, endpoints and the requested id are
    // read when the build calls them, not while they are gathered here. A missing key store counts
    // as having no key.
    sources.has_key = [keys = byok->keys](const domain::ProviderId& p) { return keys && keys->has(p); };
    sources.custom_endpoints = [database]() -> local::CustomEndpointList {
      // A database failure is passed on as display text and not as an empty list, so the build can
      // tell the two apart.
      auto rows = workflows::list_custom_endpoints(*database);
      if (!rows) return std::unexpected(rows.error().display());
      return workflows::custom_endpoints_for_catalog(*rows);
    };
    sources.requested_id = [settings] { return settings->get(settings::keys::kActiveSpeechModelId); };
    sources.manager = manager;
    sources.root = manager->root();
    sources.find = lookup_of(c.app());
    auto build = [sources, local_enabled] { return local::build_model_catalog(sources, local_enabled); };
    // The result is an expected within an expected: the outer level says whether the blocking task
    // ran through, the inner one whether the build succeeded. Both must be checked before the
    // catalogue is read.
    auto building = runtime::run_blocking_or_failure<std::expected<local::ModelCatalog, std::string>>(
        rt->blocking_executor(), std::move(build));
    auto built = co_await std::move(building);
    // A failure of the task itself is logged and given a prefix: "x" becomes "model catalog task
    // failed: x". A failure of the build goes out below with its own text and is not logged here.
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

  table.bind_sync("speech_models", [](CommandContext& c) -> CommandResult {
    auto manager = c.service<local::SpeechModelManager>("manager");
    // Memory size is judged on each call and handed to the DTO builder together with the active
    // id, so one reply rests on one reading of both.
    bool low_memory = local::is_low_memory(platform::total_physical_memory());
    return boundary::write(
        local::speech_model_dtos(manager->root(), profiles_of(c.app()), manager->active_profile_id(), low_memory));
  });

  table.bind_sync("speech_model_status", [](CommandContext& c) -> CommandResult {
    auto id = c.arg<std::string>("modelId");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto descriptor = find_profile(c.app(), id);
    if (!descriptor) return fail(descriptor.error());
    auto status = local::speech_model_status(manager->root(), *descriptor, manager->active_profile_id());
    return boundary::write(status);
  });

  // Activation goes in strict steps: resolve the id, verify the installed files, activate and
  // store the choice, then announce it. Any failure ends the command, so a model that is absent or
  // needs repair never reaches the activation.
  table.bind_async("speech_set_active", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto rt = c.service<runtime::Runtime>("runtime");
    // A copy in the coroutine's frame, because the handle is still needed for the event after both
    // waits.
    platform::AppHandle app = c.app();
    auto descriptor = find_profile(app, id);
    if (!descriptor) co_return fail(descriptor.error());
    // Verification may hash the whole model: it runs on the blocking pool, like the activation.
    auto verify = [manager, d = *descriptor] { return local::verify_profile_install(manager->root() / d.id, d); };
    auto verifying =
        runtime::run_blocking_or_failure<local::InstallVerification>(rt->blocking_executor(), std::move(verify));
    auto verified = co_await std::move(verifying);
    if (!verified) co_return fail("activation task failed: " + verified.error());
    // NotDownloaded gets a text with the id, NeedsRepair passes on the verifier's reason; any
    // other kind goes on to the activation.
    if (verified->kind() == local::InstallVerification::Kind::NotDownloaded)
      co_return fail("speech model is not downloaded: " + id);
    if (verified->kind() == local::InstallVerification::Kind::NeedsRepair) co_return fail(verified->reason());
    // The closure holds its own descriptor and handles, since it runs on a pool thread and not in
    // this coroutine.
    auto activate = [manager, settings, d = *descriptor] {
      return local::activate_and_store_profile(*settings, *manager, d);
    };
    auto activating = runtime::run_blocking_or_failure<std::expected<void, std::string>>(rt->blocking_executor(),
                                                                                         std::move(activate));
    auto activated = co_await std::move(activating);
    // Again two levels: the prefix marks a task that failed to run, while an error from the
    // activation itself is passed on unchanged.
    if (!activated) co_return fail("activation task failed: " + activated.error());
    if (!*activated) co_return fail(activated->error());
    emit_changed(app);
    co_return Json(nullptr);
  });

  table.bind_sync("speech_deactivate", [](CommandContext& c) -> CommandResult {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto descriptor = find_profile(c.app(), id);
    // The descriptor serves only to refuse unknown ids; the deactivation itself works with the id
    // text.
    if (!descriptor) return fail(descriptor.error());
    if (auto done = local::deactivate_and_clear_stored(*settings, *manager, id); !done) return fail(done.error());
    emit_changed(c.app());
    return Json(nullptr);
  });

  table.bind_sync("speech_delete", [](CommandContext& c) -> CommandResult {
    auto id = c.arg<std::string>("modelId");
    auto settings = c.service<settings::Settings>("settings");
    auto manager = c.service<local::SpeechModelManager>("manager");
    auto descriptor = find_profile(c.app(), id);
    if (!descriptor) return fail(descriptor.error());
    // Deletion is refused with the busy text if the download mark is already taken. The id is
    // checked first, so an unknown model fails without touching the mark.
    if (!local::try_take_model_download_busy()) return fail(std::string(local::kModelDownloadBusyText));
    if (auto done = local::delete_profile_with_rollback(*settings, *manager, *descriptor); !done)
      return fail(done.error());
    emit_changed(c.app());
    return Json(nullptr);
  });

  // Nothing is awaited here: the reply is what start_speech_download returns, and progress travels
  // through the job's emit sink. The id is not resolved in this handler but passed on with the
  // lookup.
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
    // Preparation is optional: with none registered, prepare_encoder keeps its default value.
    if (auto preparation = app.try_state<local::EncoderPreparation>()) job.prepare_encoder = preparation->prepare;
    // The callback captures the app handle by value, so it can still send the change event after
    // this handler has returned.
    local::DownloadFollowUp follow{*settings, rt->blocking_executor(), [app] { emit_changed(app); }};
    return unit_or(local::start_speech_download(id, lookup_of(app), std::move(job), std::move(follow), rt->executor()));
  });

  bind_catalog(table);
}

}  // namespace nuvek::ipc
