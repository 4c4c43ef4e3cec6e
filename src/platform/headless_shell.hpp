// The shell of this machine: no web views and no desktop. Windows are records whose requests are logged and kept
// for tests; events go to the registered sinks; the event loop is an io_context on the calling thread that ends
// on exit(), SIGINT or SIGTERM.
#pragma once

#include "platform/shell.hpp"

#include <chrono>

namespace nuvek::platform {

struct WindowRequest {
  std::string op;  // "show", "hide", "set_focus", "set_position", "set_size",
                   // "set_ignore_cursor_events", "set_backdrop"
  Json detail;
  std::chrono::steady_clock::time_point at;
};

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(WindowConfig config, Monitor monitor);
  const std::string& label() const override { return config_.label; }
  ShellResult show() override;
  ShellResult hide() override;
  ShellResult set_focus() override;
  ShellResult set_position(PhysicalPosition position) override;
  ShellResult set_size(PhysicalSize size) override;
  ShellResult set_ignore_cursor_events(bool ignore) override;
  ShellResult set_backdrop(std::string_view kind, BackdropTint tint) override;
  std::expected<bool, std::string> is_visible() const override;
  std::expected<bool, std::string> is_minimized() const override;
  std::expected<double, std::string> scale_factor() const override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;

  // What tests look at and steer.
  std::vector<WindowRequest> requests() const;
  bool focused() const;
  PhysicalPosition position() const;
  PhysicalSize size() const;
  void set_minimized(bool minimized);
  void set_monitor(std::optional<Monitor> monitor);
  void set_visible_for_test(bool visible);

 private:
  void record(std::string op, Json detail);

  const WindowConfig config_;
  mutable std::mutex mutex_;
  std::optional<Monitor> monitor_;
  bool visible_;
  bool minimized_ = false;
  bool focused_ = false;
  PhysicalPosition position_;
  PhysicalSize size_;
  std::vector<WindowRequest> requests_;
};

struct HeadlessOptions {
  AppPaths paths = AppPaths::from_env();
  // The one screen of the virtual desktop.
  std::optional<Monitor> monitor = Monitor{{0, 0}, {1920, 1080}, 1.0};
  // End the loop on SIGINT and SIGTERM.
  bool handle_signals = true;
};

class ShellBuilder {
 public:
  explicit ShellBuilder(HeadlessOptions options = {});
  ~ShellBuilder();

  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> value) {
    early_state_.push_back([v = std::move(value)](const AppHandle& app) { app.manage(v); });
    return *this;
  }
  ShellBuilder& setup(SetupHook hook);
  // Called with the handle as soon as the application exists (before plug-ins), e.g. to attach event sinks.
  ShellBuilder& on_built(std::function<void(const AppHandle&)> hook);

  // Creates the windows, initialises the plug-ins in order, registers the shared state, then runs the event loop on
  // this thread with the setup hook as its first task. Returns the exit code when the loop ends; an error when a
  // plug-in or the setup hook fails (no window stays up then).
  std::expected<int, std::string> run(AppConfig config);

 private:
  HeadlessOptions options_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_;
  SetupHook setup_;
  std::vector<std::function<void(const AppHandle&)>> early_state_;
  std::vector<std::function<void(const AppHandle&)>> on_built_;
};

}  // namespace nuvek::platform
