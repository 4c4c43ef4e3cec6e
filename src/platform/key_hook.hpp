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
// The desktop source (a low-level hook on Windows, XInput2 raw keys in linux/x11/) names keys with the listener's
// key-name table; the stand-ins in headless/ are for tests (`ManualKeyHookSource`) and for the headless
// application (`SocketKeyHookSource`).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace nuvek::platform
