// A private X server for a test: Xvfb on a display number drawn at random from a range far above the ones
// people and tools use (:0, :1, :99), stopped with the test. The number is given explicitly, so the server
// takes the display's lock file and refuses a display that another server holds (-displayfd would take no lock
// and pick the lowest free number, :0 on a quiet machine, the one that any stray command on the machine reaches).
#pragma once

#include "support/eventually.hpp"
#include "support/process.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace nuvek::test {

inline bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

class Xvfb {
 public:
  Xvfb() {
    std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> number(1000, 9999);
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
      const std::string display = fmt::format(":{}", number(gen));
      auto p = std::make_unique<Process>(
          "/usr/bin/Xvfb",
          std::vector<std::string>{display, "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset"});
      // Ready once it listens on the display's socket; on a display another server holds it ends at once.
      eventually(
          [&] {
            if (listens(*p, display) || p->wait_exit(std::chrono::milliseconds(0))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          },
          kProcessWait);
      if (listens(*p, display)) {
        process_ = std::move(p);
        display_ = display;
      }
    }
  }
  ~Xvfb() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait_exit(kProcessWait);
    }
  }
  // What the server wrote (its complaints, or why it ended); safe from any thread.
  std::string unread_output() { return process_ ? process_->unread_output() : std::string(); }
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

  // Whether the server still runs and still listens on its display. A test that connects only after this
  // holds never starts on a server that ended, or on a display that another server has taken.
  bool serving() { return ok() && !process_->wait_exit(std::chrono::milliseconds(0)) && listens(*process_, display_); }

 private:
  // Whether `server` runs and the display's socket is one of its own descriptors.
  static bool listens(Process& server, const std::string& display) {
    const std::string name = "@/tmp/.X11-unix/X" + display.substr(1);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::set<std::string> inodes;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path && path == name)
        inodes.insert(inode);
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
    }
    return false;
  }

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
