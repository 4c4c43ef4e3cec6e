#include "paste/types.hpp"

#include <fmt/format.h>

#include <string>

#include "log/log.hpp"

namespace nuvek::paste {

namespace {

constexpr std::string_view kTypesTarget = "nuvek_core::paste::types";

// The text in double quotes with quotes, backslashes and control characters escaped, so that a stray value
// in the settings file shows exactly in the log.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080 to U+009F).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

PasteMethod parse_paste_method(std::string_view text) {
  if (text == "auto") return PasteMethod::Auto;
  if (text == "clipboard") return PasteMethod::Clipboard;
  if (text == "keystroke") return PasteMethod::Keystroke;
  log::warn(kTypesTarget, "unknown pasteMethod value {}, falling back to auto", quoted(text));
  return PasteMethod::Auto;
}

AutoSubmitKey parse_auto_submit_key(std::string_view text) {
  if (text == "none") return AutoSubmitKey::None;
  if (text == "enter") return AutoSubmitKey::Enter;
  if (text == "ctrlEnter") return AutoSubmitKey::CtrlEnter;
  if (text == "tab") return AutoSubmitKey::Tab;
  log::warn(kTypesTarget, "unknown autoSubmitKey value {}, falling back to none", quoted(text));
  return AutoSubmitKey::None;
}

std::string_view to_string(PasteMethod method) {
  switch (method) {
    case PasteMethod::Auto: return "auto";
    case PasteMethod::Clipboard: return "clipboard";
    case PasteMethod::Keystroke: return "keystroke";
  }
  return "auto";
}

std::string_view to_string(AutoSubmitKey key) {
  switch (key) {
    case AutoSubmitKey::None: return "none";
    case AutoSubmitKey::Enter: return "enter";
    case AutoSubmitKey::CtrlEnter: return "ctrlEnter";
    case AutoSubmitKey::Tab: return "tab";
  }
  return "none";
}

}  // namespace nuvek::paste
