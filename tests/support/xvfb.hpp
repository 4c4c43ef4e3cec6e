// A private X server for a test: Xvfb on a display number it picks itself (-displayfd), so that tests running
// side by side never meet; stopped with the test.
#pragma once

#include "support/process.hpp"

#include <string>

namespace nuvek::test {

inline bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

class Xvfb {
 public:
  Xvfb() {
    // Xvfb writes the display number it took to the descriptor named, here its standard output.
    process_ = std::make_unique<Process>(
        "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                                  "1024x768x24", "-noreset"});
    auto line = process_->wait_for_line([](const std::string& l) { return !l.empty(); }, kProcessWait);
    if (line) display_ = ":" + *line;
  }
  ~Xvfb() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait_exit(kProcessWait);
    }
  }
  // What the server wrote after it reported its display (its complaints, or why it ended); safe from any thread.
  std::string unread_output() { return process_ ? process_->unread_output() : std::string(); }
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
};

}  // namespace nuvek::test
