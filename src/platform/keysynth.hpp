// Synthetic keyboard input: key presses, releases and clicks by key, and text typed as characters whatever
// the keyboard layout. A synthesiser is created for one operation and released when it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::platform {

enum class Key : uint8_t { Control, Shift, Alt, Enter, Tab, Escape, Backspace, V, Insert };

constexpr std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control: return "Control";
    case Key::Shift: return "Shift";
    case Key::Alt: return "Alt";
    case Key::Enter: return "Enter";
    case Key::Tab: return "Tab";
    case Key::Escape: return "Escape";
    case Key::Backspace: return "Backspace";
    case Key::V: return "V";
    case Key::Insert: return "Insert";
  }
  return "?";
}

// Failures carry the layer's own error text; callers add their prefix.
class KeySynth {
 public:
  virtual ~KeySynth() = default;
  virtual std::expected<void, std::string> press(Key key) = 0;
  virtual std::expected<void, std::string> release(Key key) = 0;
  // A press followed by a release.
  virtual std::expected<void, std::string> click(Key key) = 0;
  // Types UTF-8 `text` as characters, independent of the keyboard layout.
  virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
  // Just before the paste keys, with the text on the clipboard: readies the focused application's paste and gives
  // the chord that makes it paste, modifiers first and the key clicked last. Ctrl+V unless the layer knows that
  // the application pastes with other keys (a terminal on X11).
  virtual std::vector<Key> prepare_paste() { return {Key::Control, Key::V}; }
};

class KeySynthFactory {
 public:
  virtual ~KeySynthFactory() = default;
  // A synthesiser with the layer's default settings.
  virtual std::expected<std::unique_ptr<KeySynth>, std::string> create() = 0;
};

}  // namespace nuvek::platform
