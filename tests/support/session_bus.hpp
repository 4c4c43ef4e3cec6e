// A private D-Bus session bus for a test: a dbus-daemon of its own, stopped with the test, so that what a test
// registers (a tray watcher, a tray item) never meets the developer's session or another test.
#pragma once

#include "support/process.hpp"

#include <string>

namespace nuvek::test {

inline bool have_dbus_daemon() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

class SessionBus {
 public:
  SessionBus() {
    process_ = std::make_unique<Process>("/usr/bin/dbus-daemon",
                                         std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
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
  std::unique_ptr<Process> process_;
  std::string address_;
};

}  // namespace nuvek::test
