// The two paste settings as stored ("settings.pasteMethod", "settings.autoSubmitKey") and their parsers.
#pragma once

#include <cstdint>
#include <string_view>

namespace nuvek::paste {

enum class PasteMethod : uint8_t {
  Auto = 0,       // "auto": the clipboard way
  Clipboard = 1,  // "clipboard"
  Keystroke = 2,  // "keystroke": typed as key input; the clipboard is not touched
};

enum class AutoSubmitKey : uint8_t {
  None = 0,       // "none"
  Enter = 1,      // "enter"
  CtrlEnter = 2,  // "ctrlEnter"
  Tab = 3,        // "tab"
};

// Exact, case-sensitive; any other text falls back to Auto (None) with a warning.
PasteMethod parse_paste_method(std::string_view text);
AutoSubmitKey parse_auto_submit_key(std::string_view text);

std::string_view to_string(PasteMethod method);
std::string_view to_string(AutoSubmitKey key);

}  // namespace nuvek::paste
