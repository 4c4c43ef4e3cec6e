// The X11 desktop's input layers: the CLIPBOARD selection, key synthesis through XTest and the global key
// source through XInput2 raw events. Each holds a display connection of its own; Xlib stays behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.hpp"
#include "platform/desktop_input.hpp"
#include "platform/key_hook.hpp"
#include "platform/keysynth.hpp"

namespace nuvek::platform {

struct X11Options {
  // The display to connect to; $DISPLAY when unset.
  std::optional<std::string> display;
  // How long a read waits for the selection's owner to answer each step.
  std::chrono::milliseconds read_timeout{2000};
  // How long the hand-over at quit waits for a clipboard manager to take the text.
  std::chrono::milliseconds handover_timeout{2000};
  // How long a reader may take to ask for the next step of a large text before its transfer, and the copy of the
  // text it holds, is dropped (a reader that ended without a word never asks again).
  std::chrono::milliseconds transfer_timeout{5000};
};

// The longest a loan of the clipboard's text to PRIMARY lasts when its reader asks for neither selection: it
// ends before the restore, half a second after the paste. A reader that asks ends it at once.
inline constexpr std::chrono::milliseconds kPrimaryLoanLimit{400};

// Whether an X server answers on `display` ($DISPLAY when unset).
bool x11_display_reachable(const std::optional<std::string>& display = std::nullopt);

// The CLIPBOARD selection. While it owns the selection a thread of its own serves the text to other clients
// (TARGETS, TIMESTAMP, UTF8_STRING, STRING, TEXT and text/plain;charset=utf-8, each asked for alone or several in
// one MULTIPLE request, in INCR steps when large); every call is carried out on that thread.
class X11Clipboard final : public Clipboard {
 public:
  static std::expected<std::shared_ptr<X11Clipboard>, std::string> open(X11Options options = {});
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::expected<std::string, std::string> read_text() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::expected<void, std::string> empty() override;
  bool has_text() override;
  bool is_empty() override;
  // On the clipboard's thread, after any loan to PRIMARY has ended. A clipboard that another client took with the
  // very text the loan gave back to PRIMARY (a clipboard manager that copies each new PRIMARY to CLIPBOARD) counts
  // as unchanged.
  std::expected<bool, std::string> restore_if_unchanged(std::string_view pasted,
                                                        const ClipboardRestore& previous) override;

  // At quit: while it owns the clipboard, hands the text to a running clipboard manager (SAVE_TARGETS) so that
  // it outlives the process, otherwise lets go of it. Every call queued behind it or made later, while it waits for
  // the manager too, fails with "the X11 clipboard is closed".
  void hand_over();
  // Whether this clipboard owns the CLIPBOARD selection now.
  bool owns();
  // For a paste with Shift+Insert, which some terminals take from PRIMARY: PRIMARY is given the clipboard's text
  // too, for as long as the paste needs it. The loan ends once a window of `reader` (the focused top-level window;
  // 0: not known) has been given the text from either selection, or after kPrimaryLoanLimit, and at the latest at
  // the clipboard's next change (the restore, or the next paste): PRIMARY then holds again, from a copy, the text
  // it held when the paste wrote the clipboard, or has no owner where it had none, unless the user has selected
  // something since. A loan that ends before a watching clipboard manager looks leaves it nothing of the paste to
  // copy to CLIPBOARD or to bring back when PRIMARY is let go. False when this clipboard does not own the
  // clipboard's text or PRIMARY cannot be taken.
  bool lend_to_primary(unsigned long reader = 0);
  // The text of the PRIMARY selection.
  std::expected<std::string, std::string> read_primary();
  // How many transfers in INCR steps to other clients are under way, each holding a copy of the text.
  size_t transfers_under_way();

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Synthetic keys through XTest, with keycodes from the current keymap. A character the layout has no key for is
// typed through a spare keycode bound to it for the time of the typing; the binding is put back shortly after
// the synthesiser is released (so that the receiving application has read its keymap by then) and at the
// latest when the factory goes.
//
// The paste chord follows the focused window: a terminal (`is_terminal_window_class`) pastes with Shift+Insert
// with the text lent to PRIMARY by `clipboard` as well, since terminals take Ctrl+V as a control character and
// some of them (xterm, URxvt, st) bind no other key to the clipboard; every other application gets Ctrl+V.
// Without `clipboard` every application gets Ctrl+V.
class XTestKeySynthFactory final : public KeySynthFactory {
 public:
  static std::expected<std::shared_ptr<XTestKeySynthFactory>, std::string> open(
      X11Options options = {}, std::shared_ptr<X11Clipboard> clipboard = nullptr);
  ~XTestKeySynthFactory() override;
  std::expected<std::unique_ptr<KeySynth>, std::string> create() override;
  // Puts every spare keycode bound by a synthesiser back to no symbol now.
  void restore_keymap();

  struct Shared;

 private:
  explicit XTestKeySynthFactory(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Raw key presses and releases of every master keyboard, selected on the root window: it observes whatever
// window has the focus and grabs nothing. Keys are named by their physical position (the evdev code), so the
// layout does not change the names; repeats of a held key are not reported. Keys are never logged.
class XInput2HookSource final : public KeyHookSource {
 public:
  explicit XInput2HookSource(X11Options options = {});
  ~XInput2HookSource() override;
  XInput2HookSource(const XInput2HookSource&) = delete;
  XInput2HookSource& operator=(const XInput2HookSource&) = delete;

  std::expected<void, std::string> install(KeyHookCallback on_key) override;
  std::expected<void, std::string> run() override;
  void uninstall() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a window of this WM_CLASS (instance and class names, compared without case) is a terminal emulator.
bool is_terminal_window_class(std::string_view instance, std::string_view window_class);

// The listener's name of the key with this evdev code (the X keycode minus 8); nothing for unnamed keys.
std::optional<std::string_view> evdev_key_name(unsigned code);

// The three X11 layers on one display, or why they cannot be had (no display answers, an extension is missing).
std::expected<DesktopInput, std::string> open_x11_desktop_input(X11Options options = {});

}  // namespace nuvek::platform
