// A private X server for a test: Xvfb on a display number it picks itself (-displayfd), so that tests running
// side by side never meet; stopped with the test.
#pragma once

#include "support/process.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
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

  // Whether the server still runs and still listens on its display: the display's socket is one of the
  // server's own descriptors. (With -displayfd the server takes no lock file, and a display whose server has
  // gone is free for the next one.) A test that connects only after this holds never starts on a server that
  // ended, or on a display that another server has taken.
  bool serving() {
    if (!ok() || process_->wait_exit(std::chrono::milliseconds(0))) return false;
    const std::string name = "@/tmp/.X11-unix/X" + display_.substr(1);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::set<std::string> inodes;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path && path == name)
        inodes.insert(inode);
    }
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(process_->pid()) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
};

// A private X server that is serving when the test begins: one that ended or lost its display before that is
// reported with what it wrote, and another one started in its place (three tries in all). Null when none would.
inline std::unique_ptr<Xvfb> start_xvfb() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto xvfb = std::make_unique<Xvfb>();
    if (xvfb->serving()) return xvfb;
    std::fprintf(stderr, "the private X server %s was not serving before its test began; it wrote:\n%s\n",
                 xvfb->ok() ? xvfb->display().c_str() : "(no display)", xvfb->unread_output().c_str());
    std::fflush(stderr);
  }
  return nullptr;
}

}  // namespace nuvek::test
