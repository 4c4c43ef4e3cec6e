// The shell of this machine: no web views and no desktop. Windows are records whose requests are logged and kept
// for tests; events go to the registered sinks; the event loop is an io_context on the calling thread that ends
// on exit(), SIGINT or SIGTERM.
#pragma once

#include "platform/shell.hpp"
#include "platform/shell_builder.hpp"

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

class ShellBuilder final : public ShellBuilderBase {
 public:
  explicit ShellBuilder(HeadlessOptions options = {});
  ~ShellBuilder() override;

  std::expected<int, std::string> run(AppConfig config) override;

 private:
  HeadlessOptions options_;
};

}  // namespace nuvek::platform
