// The stand-in keyboard hook's socket, as a test presses keys "globally" through it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace nuvek::test {

class HotkeySocket {
 public:
  explicit HotkeySocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (int i = 0; i < 100 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~HotkeySocket() { ::close(fd_); }
  void key(const char* name, bool down) {
    std::string line = nlohmann::json{{"key", name}, {"down", down}}.dump() + "\n";
    ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  void double_tap(const char* name) {
    for (int i = 0; i < 2; ++i) {
      key(name, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      key(name, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace nuvek::test
