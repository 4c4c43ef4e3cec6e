// Key-hook sources that stand in for the desktop's keyboard hook: one fed by the caller, for tests, and one fed by
// other local processes through a socket, for the headless application.
#pragma once

#include "platform/key_hook.hpp"
#include "platform/paths.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace nuvek::platform {

// Fed by the caller: `press`/`release` queue events that `run` delivers on its own thread, like a real hook.
// Installation can be made to fail a number of times.
class ManualKeyHookSource final : public KeyHookSource {
 public:
  std::expected<void, std::string> install(KeyHookCallback on_key) override;
  std::expected<void, std::string> run() override;
  void uninstall() override;

  void press(std::string key, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  void release(std::string key, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  // The next `count` installations fail with `error`.
  void fail_next_installs(size_t count, std::string error = "keyboard hook: system error 5");
  // Makes a running `run` return this error, as a hook that broke would.
  void break_hook(std::string error);

  size_t install_attempts() const;
  // Waits until at least `attempts` installations were tried and the last one holds the hook in `run`, or
  // `limit` passes; true when it happened.
  bool wait_until_running(size_t attempts, std::chrono::milliseconds limit) const;
  // Waits until every queued event has been delivered (the callback has returned), or `limit` passes.
  bool wait_until_drained(std::chrono::milliseconds limit) const;

 private:
  struct Queued {
    std::string key;
    KeyTransition transition;
    std::chrono::steady_clock::time_point at;
  };
  void push(Queued q);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  KeyHookCallback callback_;
  std::deque<Queued> queue_;
  size_t attempts_ = 0;
  size_t failures_left_ = 0;
  std::string failure_;
  std::string broken_;
  bool installed_ = false;
  bool running_ = false;
  bool delivering_ = false;
  bool stop_ = false;
};

// Key events from other local processes of the same user: a Unix stream socket at `path` (in the application's
// private runtime folder), one JSON object per line, {"key":"RightControl","down":true}. A client of another
// user is refused (its credentials are checked on connection); a malformed line is skipped. The key names are
// never logged.
class SocketKeyHookSource final : public KeyHookSource {
 public:
  explicit SocketKeyHookSource(std::filesystem::path path);
  ~SocketKeyHookSource() override;
  SocketKeyHookSource(const SocketKeyHookSource&) = delete;
  SocketKeyHookSource& operator=(const SocketKeyHookSource&) = delete;

  std::expected<void, std::string> install(KeyHookCallback on_key) override;
  std::expected<void, std::string> run() override;
  void uninstall() override;

  const std::filesystem::path& path() const { return path_; }
  // "<runtime folder>/hotkey.sock", where the headless application listens.
  static std::filesystem::path default_path(const AppPaths& paths) { return paths.runtime_dir / "hotkey.sock"; }

  // Longest accepted line, and most clients served at once.
  static constexpr size_t kMaxLine = 1024;
  static constexpr size_t kMaxClients = 8;

 private:
  void close_all();

  std::filesystem::path path_;
  std::mutex mutex_;
  KeyHookCallback callback_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace nuvek::platform
