// A desktop of the test's own: a private Xvfb, a private session bus and private XDG folders, set in this
// process's environment before the shell starts, and the desktop shell run on a thread of its own (which becomes
// GTK's main thread) until the test ends.
#pragma once

#include "assets/assets.hpp"
#include "config/permissions.hpp"
#include "platform/linux/gtk/desktop_shell.hpp"
#include "platform/linux/gtk/desktop_shell_internal.hpp"
#include "support/eventually.hpp"
#include "support/session_bus.hpp"
#include "support/xvfb.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace nuvek::platform::desktop::test {

class DesktopFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (!nuvek::test::have_xvfb() || !nuvek::test::have_dbus_daemon()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
    xvfb_ = nuvek::test::start_xvfb();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    bus_ = std::make_unique<nuvek::test::SessionBus>();
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
    dir_ = std::make_unique<nuvek::test::TempDir>();
    auto runtime = dir_->path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Before any thread of the shell exists; the web views' own processes inherit it.
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", dir_->path().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // The tray takes the process's one session-bus connection when it is built, once, and stays off the bus for
    // good when that connection fails; on a loaded machine a first connection can fail, so the connection is made
    // here, tried again within a bounded wait, and the tray finds it made.
    ASSERT_TRUE(nuvek::test::eventually(
        [&] {
          GError* error = nullptr;
          session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
          if (error) g_error_free(error);
          return session_ != nullptr;
        },
        std::chrono::seconds(30)))
        << "no connection to the test's session bus";
    paths_ = AppPaths::under(dir_->path() / "app");
  }

  void TearDown() override {
    stop();
    if (session_) g_object_unref(session_);
    session_ = nullptr;
    bus_.reset();
    xvfb_.reset();
  }

  // Starts the shell with `config`; `prepare` runs on the builder before it runs (handlers, shared state). The
  // application, once set-up has run.
  AppHandle start(AppConfig config, std::function<void(ShellBuilderBase&)> prepare = {}) {
    std::promise<AppHandle> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, config = std::move(config), prepare = std::move(prepare), &ready]() mutable {
      DesktopShellBuilder builder(DesktopOptions{.paths = paths_,
                                                 .handle_signals = false,
                                                 .decide_call = config::packaged_call_rule(),
                                                 .serve_asset = assets::serve});
      if (prepare) prepare(builder);
      builder.setup([&ready](const AppHandle& app) -> std::expected<void, std::string> {
        ready.set_value(app);
        return {};
      });
      result_ = builder.run(std::move(config));
      ended_.set_value();
      // WebKit takes the thread that first used it for its main thread for good: when that thread ends, WebKit's
      // clean-up waits for itself. The thread stays parked until the process ends.
      std::promise<void>().get_future().wait();
    });
    EXPECT_EQ(ready_future.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the shell did not start";
    app_ = ready_future.get();
    return *app_;
  }

  void stop() {
    if (app_) app_->exit(0);
    if (thread_.joinable()) {
      ended_.get_future().wait();
      thread_.detach();
    }
    app_.reset();
  }

  // The window's native side, for what only GTK and WebKit can tell.
  std::shared_ptr<WebWindow> web_window(const std::string& label) {
    return std::dynamic_pointer_cast<WebWindow>(app_->get_window(label));
  }

  // Runs `f` on the shell's main thread and waits for it.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    app_->run_on_main_thread([&task] { task(); });
    return done.get();
  }

  std::unique_ptr<nuvek::test::Xvfb> xvfb_;
  std::unique_ptr<nuvek::test::SessionBus> bus_;
  GDBusConnection* session_ = nullptr;  // the process's session-bus connection, made before the shell starts
  std::unique_ptr<nuvek::test::TempDir> dir_;
  AppPaths paths_;
  std::thread thread_;
  std::promise<void> ended_;
  std::optional<AppHandle> app_;
  std::expected<int, std::string> result_ = 0;
};

}  // namespace nuvek::platform::desktop::test
