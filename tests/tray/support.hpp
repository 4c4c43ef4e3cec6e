// What the tray tests share: a headless application on a thread of its own with the runtime, the settings, a
// workflow list, an engine stand-in and an updater stand-in, recording every event it emits; the menu as lines
// of text; the log captured.
#pragma once

#include "engine/engine.hpp"
#include "log/log.hpp"
#include "platform/headless/shell.hpp"
#include "platform/headless/tray.hpp"
#include "platform/updater.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "tray/tray.hpp"
#include "updater/updater.hpp"

#include "support/eventually.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace nuvek::tray::test {

using namespace std::chrono_literals;
using platform::Json;

using nuvek::test::TempDir;

using nuvek::test::eventually;

class AppHost;

// The workflow store stand-in: a list, an active id and failures to answer with.
class FakeWorkflows final : public WorkflowMenuSource {
 public:
  explicit FakeWorkflows(AppHost* host) : host_(host) {}
  std::expected<std::vector<WorkflowItem>, std::string> load() const override;
  std::expected<std::optional<std::string>, std::string> active_id() const override;
  std::expected<void, std::string> set_active(const std::string& id) const override;

  void set(std::vector<WorkflowItem> items, std::optional<std::string> active);
  void fail_load(std::optional<std::string> error);
  void fail_active(std::optional<std::string> error);
  std::vector<std::string> activations() const;

 private:
  AppHost* host_;
  mutable std::mutex mutex_;
  std::vector<WorkflowItem> items_;
  mutable std::optional<std::string> active_;
  std::optional<std::string> load_error_;
  std::optional<std::string> active_error_;
  mutable std::vector<std::string> activations_;
};

// The engine actor stand-in on a thread of its own: start from idle or error records "start" and enters
// recording, stop from recording records "stop" and enters idle; anything else, or any command while `refuse`
// is set, is refused as an invalid transition from the current state.
class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  engine::EngineHandle handle() const { return handle_; }
  void publish(domain::EngineState state) { cell_.send(state); }
  std::vector<std::string> commands() const;
  std::atomic<bool> refuse{false};

 private:
  engine::EngineShared cell_{domain::EngineState::Idle};
  std::optional<runtime::Receiver<engine::EngineCommand>> receiver_;  // before the sender, which fills it
  runtime::Sender<engine::EngineCommand> sender_;
  engine::EngineHandle handle_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// The updater plug-in stand-in: every check answers "no update" and is counted.
class CountingUpdaterPlugin final : public platform::UpdaterPlugin {
 public:
  std::expected<std::shared_ptr<platform::Updater>, std::string> updater(const platform::AppHandle&) const override;
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
};

struct HostOptions {
  bool main_window = true;
  bool workflows = true;
  bool engine = true;
  bool build_tray = true;
  // The settings store's folder; empty for one in the test's folder.
  std::filesystem::path settings_folder;
  // Off: no updater stand-in, so checks go to the feed that `plugins` names, as in the product.
  bool counting_updater = true;
  // The packaged configuration's plug-in settings.
  Json plugins = Json::object();
};

struct Event {
  std::string name;
  Json payload;
};

class AppHost {
 public:
  explicit AppHost(HostOptions options = {});
  ~AppHost();

  const platform::AppHandle& app() const { return *app_; }
  settings::Settings& settings() const { return *settings_; }
  FakeWorkflows& workflows() const { return *workflows_; }
  FakeEngine& engine() const { return *engine_; }
  int update_checks() const { return updater_->checks->load(); }
  std::shared_ptr<updater::PendingUpdate> pending() const { return pending_; }
  std::expected<void, std::string> build_result() const { return build_result_; }

  std::shared_ptr<platform::HeadlessTray> tray() const { return platform::headless_tray(*app_); }
  std::shared_ptr<platform::HeadlessTrayIcon> icon() const;
  platform::HeadlessWindow& main_window() const;

  // Clicks the menu item and waits until its handler has run.
  void click(std::string_view id);
  void icon_event(platform::TrayIconEvent event);
  // Runs `f` on the main thread and waits for it.
  void on_main(std::function<void()> f);
  // Waits until everything posted to the main thread so far has run.
  void drain() {
    on_main([] {});
  }

  std::vector<Event> events(std::string_view name) const;
  void clear_events();
  // The exit code once the event loop has ended.
  std::optional<int> exit_code() const;
  // True once everything posted to the main thread so far has run; false when the loop ended first.
  bool loop_still_runs();
  // Ends the event loop, waits for it and lets go of the host's handle, leaving the runtime running: what still
  // holds the application after that is the application's own tasks.
  void end();

 private:
  TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<FakeWorkflows> workflows_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<CountingUpdaterPlugin> updater_ = std::make_shared<CountingUpdaterPlugin>();
  std::shared_ptr<updater::PendingUpdate> pending_ = std::make_shared<updater::PendingUpdate>();
  std::expected<void, std::string> build_result_;
  std::thread thread_;
  std::optional<platform::AppHandle> app_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

// The menu as one line per entry: "item {id} {text}", "---", "submenu {id} {title}", entries of a submenu
// indented by two spaces.
std::vector<std::string> render(const platform::Menu& menu);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  std::string captured_;
};

}  // namespace nuvek::tray::test
