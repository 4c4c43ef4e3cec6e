// A desktop-wide keyboard hook as the hotkey listener uses it: it only observes (every key event goes on to the
// focused application unchanged) and reports each key press and release with the key's name and the time.
//
// The life of a hook, all on one thread except `uninstall`:
//   install(callback)  -> the hook is in place, or an error naming what failed (with the system's error code);
//   run()              -> waits for key events and calls the callback for each, on this thread, until
//                         `uninstall` is called (returns success) or the hook breaks (returns why);
//   uninstall()        -> from any thread; once the hook is installed it makes `run` return, even when `run` has
//                         not started yet. The source can be installed again afterwards.
//
// The desktop source (a low-level hook on Windows) names keys with the listener's key-name table; the stand-ins
// below are for tests (`ManualKeyHookSource`) and for the headless application (`SocketKeyHookSource`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace nuvek::platform {

enum class KeyTransition { Down, Up };

struct KeyHookEvent {
  std::string_view key;  // the key's name ("RightControl", "A", "F8" ...), valid during the callback only
  KeyTransition transition = KeyTransition::Down;
  std::chrono::steady_clock::time_point at;
};

using KeyHookCallback = std::function<void(const KeyHookEvent&)>;

class KeyHookSource {
 public:
  virtual ~KeyHookSource() = default;
  virtual std::expected<void, std::string> install(KeyHookCallback on_key) = 0;
  virtual std::expected<void, std::string> run() = 0;
  virtual void uninstall() = 0;
};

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
