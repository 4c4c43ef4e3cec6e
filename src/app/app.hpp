// Process entry and start-up: logging, the typed events and the command table, the session, the shared runtime,
// the shell with its plug-ins, the packaged
// configuration built on a thread of its own, then the event loop.
#pragma once

#include "platform/desktop_input.hpp"
#include "platform/headless/shell.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::app {

struct RunOptions {
  // The headless shell's options; the desktop shell takes its paths and signal handling from them.
  platform::HeadlessOptions shell;
  // The desktop shell (GTK windows with web views, the AppIndicator tray) instead of the headless one.
  bool desktop_shell = false;
  // The clipboard, keys and hotkey source the shell goes with (the headless shell: the virtual desktop).
  platform::DesktopInputLayer desktop_input = platform::DesktopInputLayer::Virtual;
  // Off for the command bridge, which must never talk to a running instance.
  bool single_instance = true;
  std::vector<std::string> args;
  // Called once the application exists (the command bridge attaches its event printer here).
  std::function<void(const platform::AppHandle&)> on_built;
  // Called on the main thread when setup has finished, before the first request is handled (the command bridge
  // starts reading its requests here).
  std::function<void(const platform::AppHandle&)> on_ready;
  // Adjusts the packaged configuration before the shell is built (tests: a configuration without some window).
  std::function<void(platform::AppConfig&)> adjust_config;
  // The log goes to standard error (the command bridge's standard output carries its protocol).
  bool log_to_stderr = false;
};

// The whole start-up; returns the event loop's exit code. Fatal start-up failures end the process.
int run(RunOptions options);
// `run` with the defaults of the desktop program: the desktop shell when a display answers and NUVEK_HEADLESS is
// unset or empty, else the headless one. Ends the process when the loop ends.
[[noreturn]] void run();

// The single-instance callback: shows the main window and gives it the focus; errors are ignored.
void focus_main_window(const platform::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Builds the configuration on a thread with an 8 MiB stack and waits for it. A failing builder writes one line on
// standard error and ends the process with exit code 101.
platform::AppConfig build_config_on_thread(
    const std::function<std::expected<platform::AppConfig, std::string>()>& builder);

// Stops the process with a fixed message (a broken invariant or a failed start-up).
[[noreturn]] void fatal(std::string_view message);

}  // namespace nuvek::app
