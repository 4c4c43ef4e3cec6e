// Synthetic keyboard input: key presses, releases and clicks by key, and text typed as characters whatever
// the keyboard layout. A synthesiser is created for one operation and released when it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nuvek::platform {

enum class Key : uint8_t { Control, Shift, Alt, Enter, Tab, Escape, Backspace, V };

constexpr std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control:
      return "Control";
    case Key::Shift:
      return "Shift";
    case Key::Alt:
      return "Alt";
    case Key::Enter:
      return "Enter";
    case Key::Tab:
      return "Tab";
    case Key::Escape:
      return "Escape";
    case Key::Backspace:
      return "Backspace";
    case Key::V:
      return "V";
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
};

class KeySynthFactory {
 public:
  virtual ~KeySynthFactory() = default;
  // A synthesiser with the layer's default settings.
  virtual std::expected<std::unique_ptr<KeySynth>, std::string> create() = 0;
};

}  // namespace nuvek::platform
