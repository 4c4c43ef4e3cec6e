#include "engine/engine.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "tray/tray_internal.hpp"
#include "updater/updater.hpp"

namespace nuvek::tray {

namespace asio = boost::asio;

namespace {

using detail::kTarget;

// Shows the dashboard and gives it the keyboard focus; a missing window or a refused request changes nothing.
void show_main_window(const platform::AppHandle& app) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

void emit_navigate(const platform::AppHandle& app, std::string_view path) {
  if (auto r = app.emit("navigate", platform::Json(path)); !r)
    log::warn(kTarget, "tray: emit navigate failed: {}", r.error());
}

// One engine command at most, chosen from the state the engine published last.
asio::awaitable<void> tray_toggle_recording(engine::EngineHandle engine) {
  switch (domain::recording_step(domain::RecordingRequest::Toggle, engine.state())) {
    case domain::RecordingStep::Start:
      if (auto r = co_await engine.start_recording(); !r)
        log::warn(kTarget, "tray start_recording failed: {}", r.error().display());
      break;
    case domain::RecordingStep::Stop:
      if (auto r = co_await engine.stop_recording(); !r)
        log::warn(kTarget, "tray stop_recording failed: {}", r.error().display());
      break;
    case domain::RecordingStep::None: break;
  }
}

// Holds the application weakly, as the check itself does: the runtime holds this task while the check waits on
// the network, and the application holds the runtime.
asio::awaitable<void> tray_check_updates(platform::WeakAppHandle app) { co_await updater::run_update_check(app); }

// Done once the engine has left Processing: the attempt has then stored its transcription (or ended without one)
// and reported to the engine. An engine that is gone has nothing left to store either.
asio::awaitable<void> until_processing_ends(engine::EngineStateReader state) {
  while (state.borrow_and_mark() == domain::EngineState::Processing) {
    const bool changed = co_await state.changed();
    if (!changed) break;
  }
}

// Everything the wait needs is held here by value; the application is let go within the limit.
asio::awaitable<void> tray_quit_after_processing(platform::AppHandle app, engine::EngineStateReader state,
                                                 std::shared_ptr<runtime::Clock> clock) {
  auto processing = until_processing_ends(std::move(state));
  auto bounded = runtime::with_timeout(*clock, kQuitProcessingWait, std::move(processing));
  const bool stored = co_await std::move(bounded);
  if (!stored) log::warn(kTarget, "tray: quitting before the dictation being processed was stored");
  app.run_on_main_thread([app] { app.exit(0); });
}

// The tasks run on the shared runtime so that the handler never waits for the engine or the network.
template <class F>
void spawn_task(const platform::AppHandle& app, std::string name, F f) {
  auto rt = app.try_state<runtime::Runtime>();
  if (!rt) {
    log::warn(kTarget, "tray: no runtime to run {}", name);
    return;
  }
  runtime::spawn(rt->executor(), std::move(name), std::move(f), kTarget);
}

void toggle(const platform::AppHandle& app) {
  auto engine = app.try_state<engine::EngineHandle>();
  if (!engine) return;
  spawn_task(app, "tray_toggle_recording", [handle = *engine] { return tray_toggle_recording(handle); });
}

void check_updates(const platform::AppHandle& app) {
  show_main_window(app);
  emit_navigate(app, "/settings");
  spawn_task(app, "tray_check_updates", [weak = app.weak()] { return tray_check_updates(weak); });
}

// Idle, recording or in error the application ends at once, as it does without an engine or a runtime. While a
// dictation is being processed, the words just spoken are not yet stored: the end waits for the attempt, up to
// kQuitProcessingWait on the runtime's clock.
void quit(const platform::AppHandle& app) {
  auto engine = app.try_state<engine::EngineHandle>();
  auto rt = app.try_state<runtime::Runtime>();
  if (!engine || !rt || engine->state() != domain::EngineState::Processing) {
    app.exit(0);
    return;
  }
  std::shared_ptr<runtime::Clock> clock = app.try_state<runtime::Clock>();
  if (!clock) clock = runtime::Clock::system();
  runtime::spawn(
      rt->executor(), "tray_quit",
      [app, state = engine->reader(), clock] { return tray_quit_after_processing(app, state, clock); }, kTarget);
}

void choose_translation(const platform::AppHandle& app, std::string_view rest) {
  auto settings = app.try_state<settings::Settings>();
  bool enabled = true;
  std::string target(rest);
  if (rest == "off") {
    enabled = false;
    target = settings ? settings->get(settings::keys::kTranslateTargetLanguage)
                      : std::string(settings::keys::kTranslateTargetLanguage.fallback);
  }
  if (!settings) {
    log::warn(kTarget, "tray: translate set_bool failed: {}", "the settings store is not registered");
    log::warn(kTarget, "tray: translate set_string failed: {}", "the settings store is not registered");
  } else {
    if (auto r = settings->set(settings::keys::kTranslateEnabled, enabled); !r)
      log::warn(kTarget, "tray: translate set_bool failed: {}", r.error());
    if (auto r = settings->set(settings::keys::kTranslateTargetLanguage, target); !r)
      log::warn(kTarget, "tray: translate set_string failed: {}", r.error());
  }
  if (auto r = app.emit("translate_settings_changed", nullptr); !r)
    log::warn(kTarget, "tray: translate emit changed failed: {}", r.error());
  detail::rebuild_logged(
      app, "tray: build_menu after translate change failed: ", "tray: set_menu after translate change failed: ");
}

void choose_workflow(const platform::AppHandle& app, const std::string& id) {
  auto source = app.try_state<WorkflowMenuSource>();
  if (!source) return;
  if (auto r = source->set_active(id); !r) log::warn(kTarget, "tray: set_active({}) failed: {}", id, r.error());
}

}  // namespace

void on_tray_menu_event(const platform::AppHandle& app, const platform::TrayMenuEvent& event) {
  const std::string_view id = event.id;
  constexpr std::string_view kTranslate = "translate:";
  constexpr std::string_view kWorkflow = "workflow:";
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    quit(app);
  } else if (id == "toggle") {
    toggle(app);
  } else if (id == "check-updates") {
    check_updates(app);
  } else if (id.starts_with(kTranslate)) {
    choose_translation(app, id.substr(kTranslate.size()));
  } else if (id == "workflow:open") {
    show_main_window(app);
    emit_navigate(app, "/workflows");
  } else if (id.starts_with(kWorkflow)) {
    choose_workflow(app, std::string(id.substr(kWorkflow.size())));
  }
}

void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.button_state == platform::MouseButtonState::Up)
    show_main_window(app);
}

}  // namespace nuvek::tray
