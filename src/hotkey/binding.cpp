// Bindings, their stored forms, validation, presets and the command bodies.
#include "hotkey/hotkey.hpp"

#include "log/log.hpp"
#include "strings/white_space.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace nuvek::hotkey {

namespace {

std::vector<std::string_view> split_plus(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = s.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, plus - start));
    start = plus + 1;
  }
}

bool is_modifier_word(std::string_view part) { return part == "Ctrl" || part == "Shift" || part == "Alt"; }

// Hold and double tap: the modifier keys a single-key binding may use.
bool is_plain_modifier_key(std::string_view t) {
  return t == "LeftControl" || t == "RightControl" || t == "LeftShift" || t == "RightShift" || t == "LeftAlt";
}

// The main keys a toggle combination may end with.
bool is_toggle_main_key(std::string_view key) {
  if (is_function_key(key) || key == "`") return true;
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key[0]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  }
  return key == "Tab" || key == "Space" || key == "Enter" || key == "Delete" || key == "Backspace";
}

// Accepted, without or with a warning. Built in place: g++ 12 takes the move of an empty optional into the
// result for a read of the warning it does not hold.
Validation accepted_binding() { return Validation(std::in_place); }
Validation accepted_binding(Warning warning) { return Validation(std::in_place, warning); }

Validation validate_single_key(const HotkeyBinding& b, ForbiddenReason otherwise, bool function_keys) {
  const auto& t = b.trigger;
  if (is_plain_modifier_key(t)) return accepted_binding();
  if (t == "RightAlt") return accepted_binding(Warning::RightAltAltGr);
  if (function_keys && is_function_key(t)) {
    // "F01" or "F+8" read as a function key, but the hook only ever reports "F1" to "F12".
    if (!is_key_name(t)) return std::unexpected(ForbiddenReason::UnsupportedKey);
    return accepted_binding();
  }
  return std::unexpected(otherwise);
}

Validation validate_toggle(std::string_view trigger) {
  auto parts = split_plus(trigger);
  // Key names never hold blanks, and the listener compares the parts as they are: "Ctrl + A" can never fire.
  for (auto p : parts) {
    if (p.empty() || strings::contains_white_space(p)) return std::unexpected(ForbiddenReason::Unparseable);
  }
  for (auto p : parts) {
    if (p == "Win" || p == "Meta" || p == "Super") return std::unexpected(ForbiddenReason::SuperKey);
  }
  std::vector<std::string_view> modifiers;
  std::vector<std::string_view> mains;
  for (auto p : parts) (is_modifier_word(p) ? modifiers : mains).push_back(p);

  if (mains.empty()) return std::unexpected(ForbiddenReason::Unparseable);
  if (mains.size() >= 2) {
    return std::unexpected(modifiers.empty() ? ForbiddenReason::BareTypingKey : ForbiddenReason::UnsupportedKey);
  }
  std::string_view main = mains.front();
  if (modifiers.empty()) {
    if (!is_function_key(main)) return std::unexpected(ForbiddenReason::BareTypingKey);
    if (!is_key_name(main)) return std::unexpected(ForbiddenReason::UnsupportedKey);
    return accepted_binding();
  }

  auto count = [&](std::string_view word) { return std::count(modifiers.begin(), modifiers.end(), word); };
  auto exactly = [&](std::initializer_list<std::string_view> words) {
    if (modifiers.size() != words.size()) return false;
    for (auto w : words) {
      if (count(w) != std::count(words.begin(), words.end(), w)) return false;
    }
    return true;
  };
  const bool reserved = (main == "Delete" && exactly({"Ctrl", "Alt"})) || (main == "Escape" && exactly({"Ctrl"})) ||
                        (main == "Escape" && exactly({"Ctrl", "Shift"})) || (main == "Escape" && exactly({"Alt"})) ||
                        (main == "Tab" && exactly({"Alt"})) || (main == "F4" && exactly({"Alt"}));
  if (reserved) return std::unexpected(ForbiddenReason::OsReserved);

  // Beyond the keys a combination may end with, the key must be one the hook reports: capital letters only,
  // "F1" to "F12" written plainly.
  if (!is_toggle_main_key(main) || !is_key_name(main)) return std::unexpected(ForbiddenReason::UnsupportedKey);

  if (count("Ctrl") > 0 && count("Shift") > 0) return accepted_binding(Warning::CtrlShiftCombo);
  return accepted_binding();
}

}  // namespace

std::string_view to_wire(HotkeyMode mode) {
  return boundary::Codec<HotkeyMode>::wire_names()[static_cast<size_t>(mode)];
}

std::optional<HotkeyMode> hotkey_mode_from_wire(std::string_view text) {
  auto index = hotkey_mode_variant(text);
  if (!index) return std::nullopt;
  return static_cast<HotkeyMode>(*index);
}

std::expected<size_t, std::string> hotkey_mode_variant(std::string_view name) {
  return boundary::Codec<HotkeyMode>::variant_index(name);
}

OrderedJson HotkeyBinding::to_json() const { return boundary::write(*this); }

std::string HotkeyBinding::to_store_text() const {
  try {
    return to_json().dump();
  } catch (const std::exception&) {
    // A trigger that is not valid UTF-8 cannot be written as JSON; such a binding never comes from JSON.
    std::fputs("HotkeyBinding serializes\n", stderr);
    std::abort();
  }
}

std::optional<HotkeyBinding> HotkeyBinding::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto binding = boundary::read<HotkeyBinding>(boundary::Json(value));
  if (!binding) return std::nullopt;
  return std::move(*binding);
}

HotkeyBinding default_hotkey_binding() { return HotkeyBinding{HotkeyMode::DoubleTap, "RightControl"}; }

HotkeyBinding parse_hotkey_binding(std::optional<std::string_view> stored) {
  if (!stored) return default_hotkey_binding();
  std::string_view text = strings::trim_white_space(*stored);
  if (text.empty()) return default_hotkey_binding();
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    if (auto b = HotkeyBinding::from_json(j)) return *b;
  }
  return HotkeyBinding{HotkeyMode::Toggle, std::string(text)};
}

bool is_function_key(std::string_view text) {
  if (text.size() < 2 || text[0] != 'F') return false;
  std::string_view digits = text.substr(1);
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;  // past an 8-bit number
  }
  return value >= 1 && value <= 12;
}

std::string_view to_wire(Warning warning) {
  return boundary::Codec<Warning>::wire_names()[static_cast<size_t>(warning)];
}

std::string_view to_wire(ForbiddenReason reason) {
  return boundary::Codec<ForbiddenReason>::wire_names()[static_cast<size_t>(reason)];
}

namespace {
// A doc comment's text without its leading blank.
std::string_view doc_text(std::string_view doc) { return doc.substr(doc.starts_with(' ') ? 1 : 0); }
}  // namespace

std::string_view describe(Warning warning) {
  return doc_text(boundary::declaration_of<Warning>().variants[static_cast<size_t>(warning)].documentation);
}

std::string_view describe(ForbiddenReason reason) {
  return doc_text(boundary::declaration_of<ForbiddenReason>().variants[static_cast<size_t>(reason)].documentation);
}

Validation validate_hotkey_binding(const HotkeyBinding& binding) {
  switch (binding.mode) {
    case HotkeyMode::Hold: return validate_single_key(binding, ForbiddenReason::HoldNeedsModifierOrFkey, true);
    case HotkeyMode::DoubleTap: return validate_single_key(binding, ForbiddenReason::DoubleTapNeedsModifier, false);
    case HotkeyMode::Toggle: return validate_toggle(binding.trigger);
  }
  return std::unexpected(ForbiddenReason::Unparseable);
}

OrderedJson Preset::to_json() const { return boundary::write(*this); }

std::vector<Preset> hotkey_presets() {
  using M = HotkeyMode;
  return {
      {"double_tap_right_ctrl", {M::DoubleTap, "RightControl"}},
      {"double_tap_left_ctrl", {M::DoubleTap, "LeftControl"}},
      {"double_tap_right_shift", {M::DoubleTap, "RightShift"}},
      {"hold_right_ctrl", {M::Hold, "RightControl"}},
      {"hold_f8", {M::Hold, "F8"}},
      {"hold_right_alt", {M::Hold, "RightAlt"}},
      {"toggle_ctrl_alt_space", {M::Toggle, "Ctrl+Alt+Space"}},
      {"toggle_alt_backquote", {M::Toggle, "Alt+`"}},
      {"toggle_f9", {M::Toggle, "F9"}},
  };
}

HotkeyBinding hotkey_get_current(BindingStore& store) {
  auto text = store.get();
  return parse_hotkey_binding(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

Validation hotkey_set(BindingStore& store, HotkeyConfig& config, const HotkeyBinding& binding) {
  auto verdict = validate_hotkey_binding(binding);
  if (!verdict) return verdict;
  auto previous = store.get();
  if (auto saved = store.set(binding.to_store_text()); !saved) {
    // The binding was never saved: it must not be reported, or saved by a later write, as the current one.
    store.restore(previous);
    log::error("nuvek_core::ipc::hotkey", "hotkey persist failed: {}", saved.error());
    return std::unexpected(ForbiddenReason::StorageFailed);
  }
  config.set(binding);
  return verdict;
}

}  // namespace nuvek::hotkey
