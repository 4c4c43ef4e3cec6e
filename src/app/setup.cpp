#include "app/setup_internal.hpp"

#include "app/background_internal.hpp"
#include "app/overlay_internal.hpp"
#include "api/api.hpp"
#include "auth/signin.hpp"
#include "audio/duck.hpp"
#include "audio/feedback.hpp"
#include "db/db.hpp"
#include "db/events.hpp"
#include "db/dictation_store.hpp"
#include "engine/engine.hpp"
#include "format/client.hpp"
#include "hotkey/hotkey.hpp"
#include "local/local.hpp"
#include "log/log.hpp"
#include "net/http.hpp"
#include "platform/capture.hpp"
#include "platform/credentials.hpp"
#include "platform/key_hook.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "platform/headless/virtual_desktop.hpp"
#include "platform/headless/listed_capture.hpp"
#include "platform/headless/key_hook_sources.hpp"
#include "runtime/runtime.hpp"
#include "settings/commands.hpp"
#include "settings/settings.hpp"
#include "stt/byok.hpp"
#include "stt/local.hpp"
#include "stt/router.hpp"
#include "stt/server.hpp"
#include "sync/sync.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"
#include "workflows/backends.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"

#include <cstdlib>
#include <fstream>

namespace nuvek::app {
namespace {

constexpr std::string_view kSetupTarget = "nuvek_core";

// The engine's start and stop sounds on the process's playback layer.
class SystemFeedbackSounds final : public engine::FeedbackSounds {
 public:
  void play(engine::FeedbackSound sound, std::string_view theme, float volume) override {
    audio::play_feedback_sound(
        sound == engine::FeedbackSound::Start ? audio::FeedbackSound::Start : audio::FeedbackSound::Stop, theme,
        volume);
  }
};

class SystemDucker final : public engine::AudioDucker {
 public:
  void duck() override { ducker_.duck(); }
  void unduck() override { ducker_.unduck(); }

 private:
  audio::AudioDucker ducker_;
};

// The hotkey task drives the engine through its handle.
class HandleEngineControl final : public hotkey::EngineControl {
 public:
  explicit HandleEngineControl(engine::EngineHandle handle) : handle_(std::move(handle)) {}
  State state() const override { return handle_.state(); }
  runtime::asio::awaitable<Reply> start_recording() override {
    auto r = co_await handle_.start_recording();
    if (!r) co_return std::unexpected(r.error().display());
    co_return Reply{};
  }
  runtime::asio::awaitable<Reply> stop_recording() override {
    auto r = co_await handle_.stop_recording();
    if (!r) co_return std::unexpected(r.error().display());
    co_return Reply{};
  }

 private:
  engine::EngineHandle handle_;
};

// The workflow store as the tray's menu reads and drives it.
class TrayWorkflows final : public tray::WorkflowMenuSource {
 public:
  explicit TrayWorkflows(std::shared_ptr<const workflows::WorkflowsState> state) : state_(std::move(state)) {}
  std::expected<std::vector<tray::WorkflowItem>, std::string> load() const override {
    auto all = state_->store().load();
    if (!all) return std::unexpected(all.error().text());
    std::vector<tray::WorkflowItem> items;
    for (const auto& w : *all) items.push_back({w.id, w.display_name});
    return items;
  }
  std::expected<std::optional<std::string>, std::string> active_id() const override {
    auto id = state_->store().active_id();
    if (!id) return std::unexpected(id.error().text());
    return *id;
  }
  std::expected<void, std::string> set_active(const std::string& id) const override {
    if (auto r = state_->store().set_active(id); !r) return std::unexpected(r.error().text());
    return {};
  }

 private:
  std::shared_ptr<const workflows::WorkflowsState> state_;
};

// The id of the active workflow: none when unreadable, absent or empty (the key's rule).
std::optional<std::string> read_active_workflow_id(const settings::Settings& settings) {
  return settings.get(settings::keys::kActiveWorkflowId);
}

// The maker's service: the build's address, unless NUVEK_API_BASE_URL names another one for this run (a staging
// or a local test service); NUVEK_EXTRA_CA_FILE adds a trusted authority (PEM) for that service's certificate.
// The providers' public addresses are the build's too, unless NUVEK_OPENAI_BASE_URL and its siblings name others
// for the run; a provider key travels to them, so each must be https, or plain http to this machine only.
struct ServiceAddress {
  std::string base_url = std::string(format::api_base_url());
  std::optional<std::string> extra_ca_file;
  std::vector<std::string> extra_roots_pem;
  workflows::ByokProviderBases providers = workflows::default_byok_provider_bases();
};

std::expected<void, std::string> provider_base_override(const char* variable, std::string& base) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return {};
  std::string url = v;
  if (!net::bearer_token_may_travel(url))
    return std::unexpected(std::string(variable) +
                           ": a provider key may travel only over https, or in clear to "
                           "this machine (127.0.0.1, ::1, localhost): " +
                           url);
  // The calls append paths that begin with "/v1/".
  while (url.ends_with('/')) url.pop_back();
  base = std::move(url);
  return {};
}

std::expected<ServiceAddress, std::string> service_address() {
  ServiceAddress a;
  if (const char* v = std::getenv("NUVEK_API_BASE_URL"); v && *v) a.base_url = v;
  if (const char* f = std::getenv("NUVEK_EXTRA_CA_FILE"); f && *f) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return std::unexpected(std::string("NUVEK_EXTRA_CA_FILE: cannot read ") + f);
    a.extra_roots_pem.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    a.extra_ca_file = f;
  }
  for (auto [variable, base] : {std::pair{"NUVEK_OPENAI_BASE_URL", &a.providers.openai},
                                std::pair{"NUVEK_ANTHROPIC_BASE_URL", &a.providers.anthropic},
                                std::pair{"NUVEK_DEEPGRAM_BASE_URL", &a.providers.deepgram},
                                std::pair{"NUVEK_ELEVENLABS_BASE_URL", &a.providers.elevenlabs}})
    if (auto r = provider_base_override(variable, *base); !r) return std::unexpected(r.error());
  return a;
}

// The virtual desktop (its log in the runtime folder) and the key-event socket there.
platform::DesktopInput virtual_desktop_input(const platform::AppHandle& app) {
  auto desktop = platform::VirtualDesktop::make(platform::virtual_desktop_log_path(app.paths().runtime_dir));
  return {desktop, desktop,
          std::make_shared<platform::SocketKeyHookSource>(platform::SocketKeyHookSource::default_path(app.paths())),
          nullptr};
}

// The X11 layers when an X display answers; otherwise (a pure Wayland session, a broken display) the stand-ins,
// with one warning, so the application still runs and dictates into its own window.
platform::DesktopInput desktop_input(const platform::AppHandle& app, platform::DesktopInputLayer layer) {
  if (layer == platform::DesktopInputLayer::X11) {
    auto x11 = platform::open_x11_desktop_input();
    if (x11) return std::move(*x11);
    log::warn(kSetupTarget,
              "global paste and the hotkey need X11 ({}): using the virtual desktop and the key-event socket",
              x11.error());
  }
  return virtual_desktop_input(app);
}

}  // namespace

std::expected<void, std::string> setup(const platform::AppHandle& app, const auth::Session& session,
                                       const SetupOptions& options) {
  auto rt = app.try_state<runtime::Runtime>();
  if (!rt) return std::unexpected("the shared runtime is not registered");
  auto keys = app.try_state<platform::CredentialStore>();
  if (!keys) return std::unexpected("the credential store is not registered");
  auto service = service_address();
  if (!service) return std::unexpected(service.error());
  // Checked here, so that a bad list stops start-up; the capture layer reads it again when first used.
  if (auto listed = platform::capture_devices_from_env(); !listed) return std::unexpected(listed.error());
  if (service->base_url != format::api_base_url()) log::info(kSetupTarget, "service address {}", service->base_url);

  // The database, then the receipt store.
  auto opened = db::Db::open(app.paths());
  if (!opened) return std::unexpected("db open: " + opened.error().display());
  auto database = std::make_shared<db::Db>(*opened);
  app.manage(database);
  auto receipts = std::make_shared<workflows::LastRunReceiptStore>();
  app.manage(receipts);

  // The session of the last sign-in; when it cannot be restored the user starts signed out.
  auth::Session restored = session;
  if (auto r = auth::load_session(restored, *keys); !r)
    log::warn(kSetupTarget, "session load failed: {}", r.error().text());

  // One client of the maker's service, shared by copies.
  auto tokens = std::make_shared<auth::SessionTokenSource>(session);
  api::ApiClientOptions api_options{.base_url = service->base_url, .blocking = rt->blocking_executor()};
  api_options.http.ca_file = service->extra_ca_file;
  api::ApiClient client(tokens, api_options);
  app.manage(std::make_shared<api::StatsApi>(api::StatsApi{client}));
  app.manage(std::make_shared<api::MeApi>(api::MeApi{client}));
  // Sign-in talks to the same service, without a session.
  app.manage(std::make_shared<auth::SignInService>(
      auth::SignInOptions{.base_url = service->base_url, .ca_file = service->extra_ca_file}));
  // Clients built for one call (the custom endpoints' model discovery) trust the same extra authority.
  app.manage(std::make_shared<net::RunTrust>(net::RunTrust{service->extra_ca_file}));

  // The active speech model's legacy id is migrated before anything reads it; retired model folders go.
  auto settings = std::make_shared<settings::Settings>(settings::Settings::open(app.paths()));
  auto models_root = local::models_root(app.paths());
  if (auto r = local::migrate_stored_speech_model_id(*settings); !r) return r;
  asio::post(rt->blocking_executor(), [models_root] { local::prune_retired_profiles_task(models_root); });

  // The settings, and the placement the overlay-position command shares with start-up.
  app.manage(settings);
  app.manage(std::make_shared<settings::PlaceOverlay>(
      [](platform::Window& overlay, std::string_view position) { place_overlay(overlay, position); }));

  // The workflows (their migrations run here; each failure is logged and start-up goes on), the provider keys,
  // the language-model back-ends, the tone styles and the resolver.
  auto workflow_state = workflows::WorkflowsState::create(*database, *settings, app);
  app.manage(workflow_state);
  auto keychain = std::make_shared<workflows::KeychainStore>(keys);
  workflows::BackendFactoryDeps backend_deps{
      .keys = keychain, .blocking = rt->blocking_executor(), .bases = service->providers};
  auto backend_router = std::make_shared<workflows::BackendRouter>(workflows::BackendRouter{
      .keys = keychain,
      .make_tone_backend = workflows::tone_factory(backend_deps),
      .server_tone = std::make_shared<workflows::ServerTone>(client),
      .make_translate_backend = workflows::translate_factory(backend_deps),
      .server_translate = std::make_shared<workflows::ServerTranslate>(client),
  });
  auto tone_styles = std::make_shared<workflows::ToneStyleStore>(*database);
  auto resolver = std::make_shared<workflows::StoreWorkflowResolver>(workflows::ResolverParts{
      .lookup = workflows::workflow_lookup(workflow_state),
      .router = backend_router,
      .tone_styles = tone_styles,
      .fallback_enabled = [] { return true; },
      .make_server_tone = workflows::server_tone_factory(client),
      .telemetry = workflows::workflow_telemetry_logger(),
      .cache = workflows::empty_keyed_maps(),
      .read_translate_target = workflows::translate_target_reader(*settings),
  });
  app.manage(std::make_shared<workflows::ByokState>(
      keychain, std::make_shared<const workflows::ByokTester>(
                    workflows::byok_provider_endpoints(rt->blocking_executor(), service->providers))));
  app.manage(keychain);
  app.manage(tone_styles);
  app.manage(std::static_pointer_cast<workflows::WorkflowSessionResolver>(resolver));
  // The tray's workflow submenu reads the same store, and saving the translate settings rebuilds the tray.
  app.manage(std::static_pointer_cast<tray::WorkflowMenuSource>(std::make_shared<TrayWorkflows>(workflow_state)));
  app.manage(std::make_shared<workflows::TrayRebuildHook>(
      workflows::TrayRebuildHook{[](const platform::AppHandle& a) { return tray::rebuild(a); }}));

  // The statistics queue (registered after the sync clients) and the active workflow's id.
  auto stats = std::make_shared<api::StatsUploader>(client);
  auto read_workflow_id = [s = *settings] { return read_active_workflow_id(s); };

  // The service's switch for the on-device model, refreshed every 30 minutes.
  auto local_config = std::make_shared<local::LocalModelsConfig>();
  app.manage(local_config);
  {
    net::HttpClientOptions http;
    http.ca_file = service->extra_ca_file;
    runtime::spawn(rt->executor(), "local-config-refresh",
                   [local_config, base = service->base_url, http, blocking = rt->blocking_executor()] {
                     return local::local_config_refresh_loop(local_config, base, http, blocking,
                                                             runtime::Clock::system());
                   });
  }

  // The speech-model manager, the start-up activation of the saved model and the idle eviction.
  auto models = local::new_speech_model_manager(models_root);
  app.manage(models);
  runtime::spawn(
      rt->executor(), "parakeet-startup-activation", [app, s = *settings, models, blocking = rt->blocking_executor()] {
        Tick tick = [app, s, models, blocking] {
          return local::startup_activation_tick(s, models, blocking, [app] { local::emit_speech_models_changed(app); });
        };
        return parakeet_startup_activation(tick, runtime::Clock::system());
      });
  runtime::spawn(rt->executor(), "cache-idle-eviction", [models] {
    return cache_idle_eviction_loop([models] { local::evict_idle_engine(models, kIdleEngineLimit); },
                                    runtime::Clock::system());
  });

  // The recogniser router: on the device, the maker's cloud, or a provider with the user's key.
  // Both recognisers call it on the blocking pool: it reads the settings and the workflow from the database.
  std::function<domain::LanguageHint()> language_hint = [read_workflow_id, resolver] {
    auto id = read_workflow_id();
    if (!id) return domain::language_hint(domain::Language::Auto);
    return resolver->language_hint_for(*id);
  };
  auto on_device = std::make_shared<local::ParakeetSttEngine>(models, language_hint, rt->blocking_executor());
  auto server = std::make_shared<stt::ServerSttConfig>();
  server->language_hint_source = language_hint;
  server->blocking = rt->blocking_executor();
  server->token_source = tokens;
  server->endpoint = stt::ws_endpoint_for(service->base_url);
  server->trust.extra_roots_pem = service->extra_roots_pem;
  stt::ByokBackendDeps byok;
  byok.credentials = keys;
  byok.base_urls = {service->providers.openai, service->providers.deepgram, service->providers.elevenlabs};
  if (auto transport = stt::make_byok_transport(rt->blocking_executor()); transport) {
    byok.transport = *transport;
  } else {
    log::warn(kSetupTarget, "own-key recognisers unavailable: {}", transport.error());
  }
  stt::SttRouteInputs route_inputs{*settings, std::make_shared<local::LocalModels>(local_config, models, models_root),
                                   resolver};
  auto router = std::make_shared<stt::SttRouter>(
      on_device, server,
      [byok](const domain::ProviderId& provider, std::string_view model) -> std::shared_ptr<stt::SttEngine> {
        if (!byok.transport) return nullptr;
        return stt::make_stt_byok_backend(byok, provider, model);
      },
      [route_inputs] { return stt::select_stt_route(route_inputs); }, rt->blocking_executor());

  // The formatting client and the engine thread.
  auto deps = std::make_shared<engine::EngineDeps>();
  deps->settings = *settings;
  deps->app = app;
  deps->stt = router;
  format::FormatClientOptions format_options;
  format_options.base_url = service->base_url;
  format_options.blocking = rt->blocking_executor();
  format_options.http.ca_file = service->extra_ca_file;
  deps->format = std::make_shared<const format::FormatClient>(tokens, std::move(format_options));
  deps->stats = stats;
  deps->db = std::make_shared<db::SqliteDictationStore>(*database);
  deps->session = session;
  deps->resolver = resolver;
  deps->read_active_workflow_id = read_workflow_id;
  deps->receipts = receipts;
  deps->executor = rt->executor();
  deps->blocking = rt->blocking_executor();
  auto desktop = std::make_shared<platform::DesktopInput>(desktop_input(app, options.desktop_input));
  app.manage(desktop);
  deps->paste =
      paste::PasteContext{desktop->clipboard, desktop->keys, nullptr, rt->executor(), nullptr, rt->blocking_executor()};
  deps->sounds = std::make_shared<SystemFeedbackSounds>();
  deps->make_ducker = [] { return std::make_unique<SystemDucker>(); };
  auto engine = engine::spawn_engine_thread(app, deps);
  app.manage(std::make_shared<engine::EngineHandle>(engine));

  // Dictionary and snippet synchronisation, then the statistics upload.
  // Each pull reads the signed-in user from the session, so a sign-in after start syncs under that user's id.
  auto dictionary_sync = std::make_shared<sync::DictionarySync>(*settings, session, client, *database);
  auto snippet_sync = std::make_shared<sync::SnippetSync>(*settings, session, client, *database);
  app.manage(std::static_pointer_cast<db::DictionarySync>(dictionary_sync));
  app.manage(std::static_pointer_cast<db::SnippetSync>(snippet_sync));
  app.manage(stats);
  runtime::spawn(rt->executor(), "dictionary-sync-pull",
                 [s = *dictionary_sync, tokens] { return sync::dictionary_sync_pull_loop(s, tokens); });
  runtime::spawn(rt->executor(), "snippets-sync-pull",
                 [s = *snippet_sync, tokens] { return sync::snippets_sync_pull_loop(s, tokens); });
  runtime::spawn(rt->executor(), "stats-sessions-push",
                 [tokens, stats] { return api::stats_sessions_push_loop(tokens, stats); });

  // Place the overlay (absent, unreadable or unknown counts as "bottom"), then follow the engine with it.
  if (auto overlay = app.get_window("overlay")) {
    place_overlay(*overlay, settings::overlay_position_get(*settings));
  }
  runtime::spawn(rt->executor(), "overlay-visibility",
                 [app, s = *settings, state = engine.reader()]() -> runtime::asio::awaitable<void> {
                   auto loop = overlay_visibility_loop(
                       app, [s] { return settings::overlay_position_get(s); }, state, runtime::Clock::system());
                   co_await std::move(loop);
                 });

  // The global hotkey, from the stored binding (unreadable counts as absent: the default binding).
  auto binding = hotkey::parse_hotkey_binding(settings->get(settings::keys::kHotkey));
  auto listener =
      hotkey::spawn_hotkey_listener(*rt, std::make_shared<HandleEngineControl>(engine), binding, desktop->hook);
  app.manage(std::shared_ptr<hotkey::HotkeyListener>(std::move(listener)));

  // The tray; without one the application still runs.
  if (auto r = tray::build_tray(app); !r) log::error(kSetupTarget, "failed to build tray: {}", r.error());

  // The downloaded update (none yet), and the update check shortly after start. The task holds the application
  // weakly: the runtime, which the application holds, holds the task while it waits.
  app.manage(std::make_shared<updater::PendingUpdate>());
  runtime::spawn(rt->executor(), "startup-update-check", [app = app.weak()] {
    return startup_update_check([app] { return updater::run_update_check(app); }, runtime::Clock::system());
  });

  // The backdrop behind the overlay's page; a desktop without the effect only loses the look.
  if (auto overlay = app.get_window("overlay")) {
    if (auto r = overlay->set_backdrop("acrylic", kOverlayBackdropTint); !r)
      log::warn(kSetupTarget, "failed to apply acrylic to overlay: {}", r.error());
  }

  // Where to look: the runtime folder holds the hotkey socket and the virtual desktop's log, the data folder the
  // database and the models, the configuration folder the settings.
  const platform::AppPaths& paths = app.paths();
  log::info(kSetupTarget, "Nuvek ready",
            {log::kv("version", app.config().package.version),
             log::kv("runtime_dir", log::debug_quoted(paths.runtime_dir.string())),
             log::kv("data_dir", log::debug_quoted(paths.data_dir.string())),
             log::kv("config_dir", log::debug_quoted(paths.config_dir.string()))});
  return {};
}

}  // namespace nuvek::app
