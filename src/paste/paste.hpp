// Delivers the finished text of a dictation into the focused application: through the clipboard and a
// synthetic Ctrl+V (putting the previous clipboard content back half a second later, when asked), or by typing
// it as key input; then, when asked, a key that submits it (Enter, Ctrl+Enter or Tab).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "paste/types.hpp"
#include "platform/clipboard.hpp"
#include "platform/keysynth.hpp"
#include "runtime/clock.hpp"

namespace nuvek::paste {

class PasteError {
 public:
  enum class Kind : uint8_t {
    Clipboard,        // the clipboard could not be opened, read or written
    SynthesizerInit,  // the key synthesiser could not be created
    KeyInput,         // a synthetic key press, release, click or text input failed
  };

  PasteError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // The platform layer's own error text.
  const std::string& detail() const { return detail_; }
  // "clipboard: …", "keysynth init: …", "keysynth input: …"
  std::string message() const;
  bool operator==(const PasteError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// What the clipboard held just before a paste, as far as the layer could tell.
struct PreviousClipboard {
  enum class Kind : uint8_t {
    Empty,  // nothing at all: the restore empties the clipboard
    Text,   // Unicode text: the restore writes it back
    Other,  // something else (an image, files…) or unreadable: put back from `items` when the layer saved
            // them, otherwise left alone rather than thrown away
  };
  Kind kind = Kind::Other;
  std::string text;
  std::optional<platform::ClipboardSnapshot> items;

  static PreviousClipboard empty() { return {Kind::Empty, {}, std::nullopt}; }
  static PreviousClipboard of_text(std::string t) { return {Kind::Text, std::move(t), std::nullopt}; }
  static PreviousClipboard other(std::optional<platform::ClipboardSnapshot> saved = std::nullopt) {
    return {Kind::Other, {}, std::move(saved)};
  }
  bool operator==(const PreviousClipboard&) const = default;
};

// The restore that waits for its time, shared by the pastes of one context and its copies. A paste that begins
// while one waits takes over what that one would have put back, and the waiting one gives way: otherwise the second
// paste would save the first one's dictated text as the user's clipboard and put that back.
class PendingRestore {
 public:
  // Under `mutex`: what a new paste saves as the clipboard's previous content, given what it read there now.
  PreviousClipboard take_over(PreviousClipboard read_now);
  std::mutex mutex;
  // The restore that waits: 0 when none does.
  uint64_t waiting = 0;
  uint64_t last = 0;
  std::string pasted;
  PreviousClipboard previous;
};

// The desktop the paste acts on and the time it runs in.
struct PasteContext {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeySynthFactory> keys;
  // Times the two follow-up tasks; the system clock when unset.
  std::shared_ptr<runtime::Clock> clock;
  // Where the follow-up tasks (auto-submit, clipboard restore) run, detached; required.
  boost::asio::any_io_executor executor;
  // The blocking pause between the clipboard write and Ctrl+V; a real sleep of the calling thread when unset.
  std::function<void(runtime::Duration)> pause;
  // The blocking pool that the follow-ups' clipboard and key calls run on once their time has come: they wait on
  // the desktop (the clipboard's owner, the X server), which must not hold a worker of `executor`. Unset: they run
  // in the follow-up task itself.
  boost::asio::any_io_executor blocking;
  // The restore that waits, shared by every copy of this context.
  std::shared_ptr<PendingRestore> pending = std::make_shared<PendingRestore>();
};

// Lets the target application see the new clipboard content before Ctrl+V arrives.
inline constexpr runtime::Duration kClipboardSettle = std::chrono::milliseconds(30);
// Lets the application take in the pasted text before the submit key.
inline constexpr runtime::Duration kAutoSubmitDelay = std::chrono::milliseconds(150);
// Lets the application read the clipboard before the previous content goes back.
inline constexpr runtime::Duration kRestoreDelay = std::chrono::milliseconds(500);

// Synchronous: blocks the calling thread for the settle pause and the input calls. Only the delivery itself
// can fail; the Control release, the submit key and the restore are best-effort and only log.
std::expected<void, PasteError> paste_text(const PasteContext& ctx, std::string_view text, bool restore,
                                           PasteMethod method, AutoSubmitKey key);

// Sends the submit key now; Control (for Ctrl+Enter) is released whatever happened.
std::expected<void, PasteError> auto_submit(platform::KeySynth& synth, AutoSubmitKey key);

// Looks at the clipboard before the paste writes it. Never fails.
PreviousClipboard read_previous(platform::Clipboard& clipboard);

// Puts `previous` back, but only while the clipboard still holds exactly the `pasted` text: anything else was
// put there by someone after the paste and stays. The check and the write are one step of the clipboard layer.
std::expected<void, PasteError> restore_clipboard(platform::Clipboard& clipboard, std::string_view pasted,
                                                  const PreviousClipboard& previous);

// Detached tasks on the context's executor: the restore after kRestoreDelay, the submit key after
// kAutoSubmitDelay, both counted from the call, each carried out on the context's blocking pool. Failures are
// logged as warnings. The restore becomes the context's waiting one; it gives way when a later paste begins
// before its time.
void restore_clipboard_later(const PasteContext& ctx, std::string pasted, PreviousClipboard previous);
void auto_submit_later(const PasteContext& ctx, AutoSubmitKey key);

}  // namespace nuvek::paste
