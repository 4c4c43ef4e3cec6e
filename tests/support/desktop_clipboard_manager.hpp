// A desktop's own clipboard manager on a test's private X server: xfsettingsd, which takes the clipboard's text
// over when its owner hands it over at quit, with a session bus, a home and settings folders of its own.
#pragma once

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/x11_test_client.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace nuvek::test {

inline bool have_xfsettingsd() { return std::system("command -v xfsettingsd >/dev/null 2>&1") == 0; }

class DesktopClipboardManager {
 public:
  // Starts xfsettingsd on `display` with its folders under `dir`, and waits until it owns CLIPBOARD_MANAGER.
  DesktopClipboardManager(const std::string& display, const std::filesystem::path& dir) {
    if (!bus_.ok()) return;
    const auto home = dir / "clipboard-manager";
    std::filesystem::create_directories(home);
    // Without a window manager to wait for (-D); its settings store is started by the bus on demand.
    process_ = std::make_unique<Process>(
        "/usr/bin/xfsettingsd", std::vector<std::string>{"-D"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display},
                                                          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                                          {"HOME", home.string()},
                                                          {"XDG_CONFIG_HOME", (home / "config").string()},
                                                          {"XDG_CACHE_HOME", (home / "cache").string()},
                                                          {"XDG_DATA_HOME", (home / "data").string()},
                                                          {"NO_AT_BRIDGE", "1"}});
    X11Probe probe(display);
    ok_ = probe.ok() && eventually([&] { return probe.selection_owned("CLIPBOARD_MANAGER"); }, kProcessWait);
  }
  ~DesktopClipboardManager() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait_exit(kProcessWait);
    }
  }
  bool ok() const { return ok_; }
  std::string output() { return process_ ? process_->all_output() : std::string(); }

 private:
  SessionBus bus_;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

}  // namespace nuvek::test
