// A private D-Bus session bus for a test: a dbus-daemon of its own, stopped with the test, so that what a test
// registers (a tray watcher, a tray item) never meets the developer's session or another test.
#pragma once

#include "support/process.hpp"

#include <string>

namespace nuvek::test {

inline bool have_dbus_daemon() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

// The daemon prints its address once it listens, so a bus with an address is ready. A service it starts on
// demand gets the daemon's environment: a home, a runtime folder and a cache folder of the bus's own, never the
// user's.
class SessionBus {
 public:
  SessionBus() {
    const auto home = dir_.path() / "home", run = dir_.path() / "run", cache = dir_.path() / "cache";
    for (const auto& d : {home, run, cache}) std::filesystem::create_directories(d);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    process_ = std::make_unique<Process>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
        std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                          {"XDG_RUNTIME_DIR", run.string()},
                                                          {"XDG_CACHE_HOME", cache.string()},
                                                          {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                          {"XDG_DATA_HOME", (home / ".local/share").string()}});
    auto line = process_->wait_for_line([](const std::string& l) { return l.starts_with("unix:"); }, kProcessWait);
    if (line) address_ = *line;
  }
  ~SessionBus() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait_exit(kProcessWait);
    }
  }
  // The bus's address, empty when the daemon did not start.
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
};

}  // namespace nuvek::test
