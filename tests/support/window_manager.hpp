// A window manager on a test's private X server, as a user's desktop has one: openbox with its stock settings,
// which focuses a new window, places it, iconifies and restores windows and keeps the active one on the root.
#pragma once

#include "support/eventually.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace nuvek::test {

inline bool have_openbox() { return std::system("command -v openbox >/dev/null 2>&1") == 0; }

class WindowManager {
 public:
  // Starts openbox on `display` with settings folders under `dir`, and waits until it manages the screen.
  WindowManager(const std::string& display, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "wm");
    process_ = std::make_unique<Process>(
        "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display},
                                                          {"HOME", (dir / "wm").string()},
                                                          {"XDG_CONFIG_HOME", (dir / "wm").string()},
                                                          {"XDG_CACHE_HOME", (dir / "wm").string()}});
    // It manages the screen once it has put its check window on the root (read with xprop, so that no Xlib
    // header reaches the tests that include this).
    ok_ = eventually(
        [&] {
          Process xprop("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display}});
          xprop.wait_exit(kProcessWait);
          if (xprop.all_stdout().find("window id #") != std::string::npos) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        },
        kProcessWait);
  }
  ~WindowManager() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait_exit(kProcessWait);
    }
  }
  bool ok() const { return ok_; }
  std::string output() { return process_ ? process_->all_output() : std::string(); }

 private:
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

}  // namespace nuvek::test
