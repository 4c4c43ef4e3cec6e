// A clipboard manager that keeps PRIMARY and CLIPBOARD in step, as a user turns it on: xfce4-clipman with "Sync
// the primary clipboard with the default clipboard", started from a fresh configuration on a test's private X
// server, with a system tray to sit in (trayer; without a tray it ends after a minute), a session bus whose
// settings store (xfconfd, started by the bus on demand) holds the setting, and a home of its own.
#pragma once

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/x11_test_client.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace nuvek::test {

inline bool have_syncing_clipboard_manager() {
  return std::system(
             "command -v xfce4-clipman >/dev/null 2>&1 && command -v xfconf-query >/dev/null 2>&1 && "
             "command -v trayer >/dev/null 2>&1") == 0;
}

class SyncingClipboardManager {
 public:
  // Starts the tray and the manager on `display` with their folders under `dir`, and waits until the manager has
  // docked its icon in the tray and owns CLIPBOARD_MANAGER.
  SyncingClipboardManager(const std::string& display, const std::filesystem::path& dir) : display_(display) {
    if (!bus_.ok()) return;
    const auto home = dir / "syncing-clipboard-manager";
    std::filesystem::create_directories(home);
    const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", display},
                                                                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                                                {"HOME", home.string()},
                                                                {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                                                {"XDG_DATA_HOME", (home / "data").string()},
                                                                {"NO_AT_BRIDGE", "1"}};
    X11Probe probe(display);
    if (!probe.ok()) return;
    tray_ = std::make_unique<Process>("/usr/bin/trayer", std::vector<std::string>{}, env);
    if (!eventually([&] { return probe.selection_owned("_NET_SYSTEM_TRAY_S0"); }, kProcessWait)) return;
    // The setting as the settings dialog stores it, into a store that holds nothing else yet.
    Process set("/usr/bin/xfconf-query",
                {"-c", "xfce4-panel", "-p", "/plugins/clipman/settings/add-primary-clipboard", "-n", "-t", "bool", "-s",
                 "true"},
                env);
    if (set.wait_exit(kProcessWait) != 0) return;
    manager_ = std::make_unique<Process>("/usr/bin/xfce4-clipman", std::vector<std::string>{}, env);
    // It watches the selections once its icon sits in the tray and it owns CLIPBOARD_MANAGER. Nothing is put on
    // either selection here: PRIMARY has no owner, and the manager has no PRIMARY text to bring back.
    ok_ = eventually(
        [&] {
          if (!probe.selection_owned("CLIPBOARD_MANAGER") || docked_icons() < 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
          }
          return true;
        },
        kProcessWait);
  }
  ~SyncingClipboardManager() {
    for (auto* p : {manager_.get(), tray_.get()}) {
      if (!p) continue;
      p->signal(SIGTERM);
      p->wait_exit(kProcessWait);
    }
  }
  bool ok() const { return ok_; }
  std::string output() {
    return (tray_ ? tray_->all_output() : std::string()) + (manager_ ? manager_->all_output() : std::string());
  }

  // The manager's windows inside the tray's: its icon, docked.
  int docked_icons() const {
    Process tree("/usr/bin/xwininfo", {"-root", "-tree"}, {{"DISPLAY", display_}});
    tree.wait_exit(kProcessWait);
    std::istringstream lines(tree.all_stdout());
    // Each window's line is indented by its depth: the tray's own windows are those below its panel's.
    int icons = 0;
    std::optional<size_t> panel_depth;
    for (std::string line; std::getline(lines, line);) {
      const size_t depth = line.find_first_not_of(' ');
      if (panel_depth && depth <= *panel_depth) panel_depth.reset();
      if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
        panel_depth = depth;
      } else if (panel_depth && line.find("(\"xfce4-clipman\" \"Xfce4-clipman\")") != std::string::npos) {
        ++icons;
      }
    }
    return icons;
  }

  // The text of a selection ("primary", "clipboard") as xclip reads it; empty when it has none.
  std::string read(const std::string& selection) const {
    Process out("/usr/bin/xclip", {"-selection", selection, "-o"}, {{"DISPLAY", display_}});
    out.wait_exit(kProcessWait);
    auto text = out.all_stdout();
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

 private:
  std::string display_;
  SessionBus bus_;
  std::unique_ptr<Process> tray_;
  std::unique_ptr<Process> manager_;
  bool ok_ = false;
};

}  // namespace nuvek::test
