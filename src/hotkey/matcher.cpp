// The key-name table, the matching state behind the configuration lock, and the matcher itself. The matcher
// runs inside the desktop's keyboard input path, so it does constant work and never waits.
#include "hotkey/hotkey.hpp"

#include <array>

namespace nuvek::hotkey {

namespace {

constexpr std::array<std::string_view, 26> kLetters = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                                       "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::array<std::string_view, 10> kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::array<std::string_view, 12> kFunctionKeys = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                            "F7", "F8", "F9", "F10", "F11", "F12"};

// "Super" is not in this group, so a toggle trigger may end in it, while the six names here can
// serve there only through the words "Ctrl", "Shift" and "Alt".
bool is_modifier_key(std::string_view k) {
  return k == "LeftAlt" || k == "RightAlt" || k == "LeftShift" || k == "RightShift" || k == "LeftControl" ||
         k == "RightControl";
}

// Either side satisfies a modifier word. An unknown word, or an empty part as in "Ctrl++K", is
// never satisfied, so such a trigger cannot fire.
bool satisfied(const HotkeyState& s, std::string_view part) {
  auto down = [&](std::string_view k) { return s.held.contains(k); };
  if (part == "Ctrl") return down("LeftControl") || down("RightControl");
  if (part == "Shift") return down("LeftShift") || down("RightShift");
  if (part == "Alt") return down("LeftAlt") || down("RightAlt");
  return false;
}

// Fires on the press of the last key of the combination. For "Ctrl+Shift+K", `last` is "K" and
// `rest` is "Ctrl+Shift"; the loop checks "Ctrl", moves `start` to 5 and checks "Shift". Pressing
// K first and the modifiers afterwards does nothing.
std::optional<HotkeyAction> match_toggle(const HotkeyState& s, std::string_view key) {
  if (is_modifier_key(key)) return std::nullopt;
  std::string_view trigger = s.binding.trigger;
  size_t last_plus = trigger.rfind('+');
  std::string_view last = last_plus == std::string_view::npos ? trigger : trigger.substr(last_plus + 1);
  if (last != key) return std::nullopt;
  if (last_plus == std::string_view::npos) return HotkeyAction::Toggle;
  // Every earlier part must be a modifier word with one of its keys down; extra held keys do not matter.
  std::string_view rest = trigger.substr(0, last_plus);
  size_t start = 0;
  for (;;) {
    size_t plus = rest.find('+', start);
    std::string_view part = rest.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (!satisfied(s, part)) return std::nullopt;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return HotkeyAction::Toggle;
}

}  // namespace

// The names returned here and the names accepted by is_key_name must stay in step: a name missing
// there is dropped before it reaches the matcher.
std::optional<std::string_view> key_name(uint32_t vk) {
  switch (vk) {
    case 0x08: return "Backspace";
    case 0x09: return "Tab";
    case 0x0D: return "Enter";
    case 0x1B: return "Escape";
    case 0x20: return "Space";
    case 0x2E: return "Delete";
    case 0x5B: return "Super";
    case 0xA0: return "LeftShift";
    case 0xA1: return "RightShift";
    case 0xA2: return "LeftControl";
    case 0xA3: return "RightControl";
    case 0xA4: return "LeftAlt";
    case 0xA5: return "RightAlt";
    case 0xC0: return "`";
    default: break;
  }
  if (vk >= 0x30 && vk <= 0x39) return kDigits[vk - 0x30];
  if (vk >= 0x41 && vk <= 0x5A) return kLetters[vk - 0x41];
  // Both ends are checked before the subtraction, so the index stays inside the table: 0x70 gives
  // 0, "F1", and 0x7B gives 11, "F12".
  if (vk >= 0x70 && vk <= 0x7B) return kFunctionKeys[vk - 0x70];
  return std::nullopt;
}

// The comparison is exact and case-sensitive: "a", "F01" and "F13" are all refused. A lone "F" is
// settled as a letter by the one-character branch before the function keys are looked at.
bool is_key_name(std::string_view name) {
  // A peer's key event may name nothing at all.
  if (name.empty()) return false;
  if (name.size() == 1) {
    char c = name[0];
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '`';
  }
  if (name.size() <= 3 && name[0] == 'F') {
    for (auto f : kFunctionKeys) {
      if (f == name) return true;
    }
    return false;
  }
  return name == "Backspace" || name == "Tab" || name == "Enter" || name == "Escape" || name == "Space" ||
         name == "Delete" || name == "Super" || is_modifier_key(name);
}

std::string_view to_string(HotkeyAction action) {
  switch (action) {
    case HotkeyAction::Start: return "start";
    case HotkeyAction::Stop: return "stop";
    case HotkeyAction::Toggle: return "toggle";
  }
  return "";
}

// `held` is updated before the mode is looked at, so it is right for every binding. A repeated
// Down returns early; otherwise holding the trigger would count as many taps or toggles. An Up for
// a key that is not in `held` removes nothing.
std::optional<HotkeyAction> match_hotkey_event(HotkeyState& s, std::string_view key, platform::KeyTransition transition,
                                               int64_t now_ms) {
  const bool pressed = transition == platform::KeyTransition::Down;
  if (!pressed) {
    if (auto it = s.held.find(key); it != s.held.end()) s.held.erase(it);
  } else if (!s.held.emplace(key).second) {
    return std::nullopt;  // auto-repeat of a key already down
  }

  const std::string& trigger = s.binding.trigger;
  switch (s.binding.mode) {
    case HotkeyMode::Hold:
      // Other keys neither start nor end a hold. `hold_active` pairs the actions: a Stop is given
      // only after a Start, so releasing a key that was pressed before the binding was installed
      // yields nothing.
      if (key != trigger) return std::nullopt;
      if (pressed && !s.hold_active) {
        s.hold_active = true;
        return HotkeyAction::Start;
      }
      if (!pressed && s.hold_active) {
        s.hold_active = false;
        return HotkeyAction::Stop;
      }
      return std::nullopt;

    case HotkeyMode::DoubleTap: {
      if (!pressed) return std::nullopt;
      if (key != trigger) {
        s.trigger_was_last = false;
        return std::nullopt;
      }
      std::optional<HotkeyAction> out;
      // Time runs from press to press and the limit is inclusive: presses at 1000 and 1300 toggle,
      // while 1000 and 1301 do not, and 1301 becomes the new first tap. A clock difference below
      // zero counts as zero.
      if (s.first_tap_ms && s.trigger_was_last &&
          std::max<int64_t>(now_ms - *s.first_tap_ms, 0) <= kDoubleTapWindowMs) {
        // Disarming makes a third quick tap start a new pair: of presses at 0, 200 and 400, the
        // second toggles and the third only arms.
        s.first_tap_ms.reset();
        out = HotkeyAction::Toggle;
      } else {
        s.first_tap_ms = now_ms;
      }
      // Set on every trigger press, matched or not, so that a tap re-armed after another key
      // intervened can still be completed by the next one.
      s.trigger_was_last = true;
      return out;
    }

    case HotkeyMode::Toggle:
      if (!pressed) return std::nullopt;
      return match_toggle(s, key);
  }
  return std::nullopt;
}

// The whole reset happens under one lock, so on_key never pairs a new binding with a tap or hold
// that belonged to the old one.
void HotkeyConfig::set(const HotkeyBinding& binding) {
  std::lock_guard lock(mutex_);
  if (!state_) {
    state_.emplace(binding);
  } else {
    state_->binding = binding;
    state_->held.clear();
  }
  state_->first_tap_ms.reset();
  state_->trigger_was_last = true;
  state_->hold_active = false;
}

// Returns a copy, so the caller may keep it after the lock is released and the binding has been
// replaced.
std::optional<HotkeyBinding> HotkeyConfig::binding() const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  return state_->binding;
}

std::optional<HotkeyAction> HotkeyConfig::on_key(std::string_view key, platform::KeyTransition transition,
                                                 int64_t now_ms) {
  if (!is_key_name(key)) return std::nullopt;  // unnamed keys are not seen at all
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  return match_hotkey_event(*state_, key, transition, now_ms);
}

// A function-local static is built on first use, and C++ makes that construction thread-safe.
HotkeyConfig& hotkey_config() {
  static HotkeyConfig config;
  return config;
}

void set_hotkey_config(const HotkeyBinding& binding) { hotkey_config().set(binding); }

}  // namespace nuvek::hotkey
