// The global hotkey: the binding the user chose (which key or combination, and whether it is held, tapped twice
// or toggled), its validation and ready-made presets, the matcher that recognises it among the desktop's key
// events, the "nuvek-hotkey" thread that runs the keyboard hook, and the task that turns what the matcher
// recognised into starting or stopping a recording. The hotkey commands' bodies are plain functions here.
#pragma once

#include "boundary/declare.hpp"
#include "domain/engine.hpp"
#include "platform/key_hook.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nuvek::hotkey {

using OrderedJson = nlohmann::ordered_json;

// ---- Bindings ----

enum class HotkeyMode { Toggle, Hold, DoubleTap };

// "toggle", "hold", "double_tap".
std::string_view to_wire(HotkeyMode mode);
std::optional<HotkeyMode> hotkey_mode_from_wire(std::string_view text);

struct HotkeyBinding {
  HotkeyMode mode = HotkeyMode::DoubleTap;
  // One key name (hold, double_tap) or, in toggle mode, key names and "Ctrl", "Shift", "Alt" joined by "+".
  std::string trigger = "RightControl";

  // The compact JSON text, {"mode":...,"trigger":...}, as it is stored.
  std::string to_store_text() const;
  OrderedJson to_json() const;
  // The object form of the boundary's reader: both fields required, other fields ignored; nothing for any
  // other value.
  static std::optional<HotkeyBinding> from_json(const nlohmann::json& value);

  bool operator==(const HotkeyBinding&) const = default;
};

inline auto declaration(boundary::Tag<HotkeyMode>) {
  return boundary::enumeration<HotkeyMode>("HotkeyMode", "nuvek_core::hotkey::binding",
                                           {{"Toggle"}, {"Hold"}, {"DoubleTap"}},
                                           {.rule = boundary::RenameRule::SnakeCase});
}
inline auto declaration(boundary::Tag<HotkeyBinding>) {
  return boundary::record(
      "HotkeyBinding", "nuvek_core::hotkey::binding",
      boundary::fields(boundary::field(&HotkeyBinding::mode, "mode"),
                       boundary::field(&HotkeyBinding::trigger, "trigger", " Canonical trigger token/combo.")));
}

// Matches "toggle", "hold", "double_tap" to 0..2, or the unknown-variant message.
std::expected<size_t, std::string> hotkey_mode_variant(std::string_view name);

// {"mode":"double_tap","trigger":"RightControl"}
HotkeyBinding default_hotkey_binding();

// The binding of a stored text: the default when there is none or only white space, the JSON binding it holds,
// or else (an older form) a toggle binding whose trigger is the trimmed text. Never fails, never validates.
HotkeyBinding parse_hotkey_binding(std::optional<std::string_view> stored);

// "F" and a number from 1 to 12 as an unsigned 8-bit reader takes it ("F01" and "F+1" too).
bool is_function_key(std::string_view text);

// ---- Validation and presets ----

enum class Warning { RightAltAltGr, CtrlShiftCombo };
enum class ForbiddenReason {
  SuperKey,
  OsReserved,
  BareTypingKey,
  DoubleTapNeedsModifier,
  HoldNeedsModifierOrFkey,
  UnsupportedKey,
  StorageFailed,
  Unparseable,
};

inline auto declaration(boundary::Tag<Warning>) {
  return boundary::enumeration<Warning>(
      "Warning", "nuvek_core::hotkey::validation",
      {{"RightAltAltGr", " AltGr on EU/Ukrainian layouts."},
       {"CtrlShiftCombo", " Ctrl+Shift+<key> may interact with the layout switcher."}},
      {.rule = boundary::RenameRule::SnakeCase});
}
inline auto declaration(boundary::Tag<ForbiddenReason>) {
  return boundary::enumeration<ForbiddenReason>(
      "ForbiddenReason", "nuvek_core::hotkey::validation",
      {{"SuperKey", " Contains the Windows / Super key."},
       {"OsReserved", " OS-reserved combo (Ctrl+Alt+Del, Ctrl+Esc, Alt+F4, Alt+Tab, ...)."},
       {"BareTypingKey", " A bare typing key with no modifier (letter/digit/Space/Enter/...)."},
       {"DoubleTapNeedsModifier", " double_tap requires a bare Ctrl/Shift/Alt modifier."},
       {"HoldNeedsModifierOrFkey", " hold requires a modifier or F1\u2013F12."},
       {"UnsupportedKey", " A main key the listener cannot emit (punctuation, numpad, F13+, etc.)."},
       {"StorageFailed", " Persisting the binding to disk failed."},
       {"Unparseable", " Trigger string could not be parsed."}},
      {.rule = boundary::RenameRule::SnakeCase});
}

// The wire names: "right_alt_alt_gr", "hold_needs_modifier_or_fkey", …
std::string_view to_wire(Warning warning);
std::string_view to_wire(ForbiddenReason reason);
// The variants' documentation texts without the doc comment's leading blank.
std::string_view describe(Warning warning);
std::string_view describe(ForbiddenReason reason);

using Validation = std::expected<std::optional<Warning>, ForbiddenReason>;

// Accepted (with an optional warning) or refused. Only bindings the listener can fire are accepted.
Validation validate_hotkey_binding(const HotkeyBinding& binding);

struct Preset {
  std::string label_key;  // shown under "settings.hotkey.preset." + label_key
  HotkeyBinding binding;
  OrderedJson to_json() const;  // {"label_key":...,"binding":{...}}
};

inline auto declaration(boundary::Tag<Preset>) {
  return boundary::record("Preset", "nuvek_core::hotkey::validation",
                          boundary::fields(boundary::field(&Preset::label_key, "label_key",
                                                           " i18n key suffix, e.g. \"double_tap_right_ctrl\"."),
                                           boundary::field(&Preset::binding, "binding")));
}

// The nine presets, in the order the settings screen shows them.
std::vector<Preset> hotkey_presets();

// ---- Key names, state and matcher ----

// The key-name table of the desktop hook: Windows virtual-key codes to names; nothing for unnamed keys.
std::optional<std::string_view> key_name(uint32_t virtual_key);
// Whether the hook can ever report this exact name.
bool is_key_name(std::string_view name);

// What a binding asks for when it matches; the engine's state decides what it does (domain::recording_step).
using HotkeyAction = domain::RecordingRequest;
std::string_view to_string(HotkeyAction action);

struct HotkeyState {
  HotkeyBinding binding;
  std::set<std::string, std::less<>> held;  // names of the keys down now
  std::optional<int64_t> first_tap_ms;      // an armed first tap (double_tap)
  bool trigger_was_last = true;             // no other named key pressed since the trigger (double_tap)
  bool hold_active = false;                 // between Start and Stop (hold)

  explicit HotkeyState(HotkeyBinding b) : binding(std::move(b)) {}
};

inline constexpr int64_t kDoubleTapWindowMs = 300;

// The matcher: updates the state with one key event at `now_ms` and says what, if anything, it recognised.
std::optional<HotkeyAction> match_hotkey_event(HotkeyState& state, std::string_view key,
                                               platform::KeyTransition transition, int64_t now_ms);

// The binding in force and its matching state, behind the hotkey configuration lock. Empty until a binding is
// installed; while empty every key event is ignored. One per process (`hotkey_config()`); tests make their own.
class HotkeyConfig {
 public:
  // Installs `binding` and returns every mode to its start: nothing held, no tap armed, hold inactive.
  void set(const HotkeyBinding& binding);
  std::optional<HotkeyBinding> binding() const;
  // The matcher under the lock, for named keys only; nothing while empty.
  std::optional<HotkeyAction> on_key(std::string_view key, platform::KeyTransition transition, int64_t now_ms);

 private:
  mutable std::mutex mutex_;
  std::optional<HotkeyState> state_;
};

HotkeyConfig& hotkey_config();
// `hotkey_config().set(binding)`.
void set_hotkey_config(const HotkeyBinding& binding);

// ---- The listener ----

// What the hotkey task needs of the dictation engine.
class EngineControl {
 public:
  using State = domain::EngineState;
  using Reply = std::expected<void, std::string>;  // the error's display text

  virtual ~EngineControl() = default;
  virtual State state() const = 0;
  virtual runtime::asio::awaitable<Reply> start_recording() = 0;
  virtual runtime::asio::awaitable<Reply> stop_recording() = 0;
};

// Takes actions until every sender is gone, each doing what domain::recording_step says in the engine's state.
// Refusals are logged and the task goes on.
runtime::asio::awaitable<void> run_hotkey_task(std::shared_ptr<EngineControl> engine,
                                               runtime::Receiver<HotkeyAction> actions);

// The hook callback: named keys only, timed in milliseconds since `start`, matched under the lock; an action is
// sent without waiting (and dropped when the task is gone).
void on_hook_event(HotkeyConfig& config, runtime::Sender<HotkeyAction>& actions,
                   std::chrono::steady_clock::time_point start, const platform::KeyHookEvent& event);

struct ListenerOptions {
  std::chrono::milliseconds retry_interval{1000};
  HotkeyConfig* config = nullptr;  // the process-wide one when null
};

// The running listener: the "nuvek-hotkey" thread and the hotkey task. It runs until shut down (the
// application keeps it for the whole run); shutting down removes the hook and ends both.
class HotkeyListener {
 public:
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;
  ~HotkeyListener();
  void shutdown();

  struct Shared;
  HotkeyListener(std::shared_ptr<Shared> shared, std::thread thread, runtime::TaskHandle task);

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  runtime::TaskHandle task_;
};

// Installs `initial`, spawns the hotkey task on `rt` and starts the "nuvek-hotkey" thread over `source`, which
// re-installs the hook every `retry_interval` after a failure. The process stops when the thread cannot start.
std::unique_ptr<HotkeyListener> spawn_hotkey_listener(runtime::Runtime& rt, std::shared_ptr<EngineControl> engine,
                                                      const HotkeyBinding& initial,
                                                      std::shared_ptr<platform::KeyHookSource> source,
                                                      ListenerOptions options = {});

// ---- Commands ----

// The stored binding under "settings.hotkey".
class BindingStore {
 public:
  virtual ~BindingStore() = default;
  // The stored text; nothing when absent, not a text, or unreadable.
  virtual std::optional<std::string> get() = 0;
  // Stores the text and saves the store at once; the store's error text on failure.
  virtual std::expected<void, std::string> set(const std::string& text) = 0;
  // After a failed `set`: makes `get` return what it returned before (nothing: the key is removed), so that a
  // binding that was never saved is neither reported nor saved later by chance. A store whose failed `set`
  // leaves the value unchanged, as the settings store's does, has nothing to do.
  virtual void restore(const std::optional<std::string>& previous) { (void)previous; }
};

HotkeyBinding hotkey_get_current(BindingStore& store);
// Validates, stores, then installs the binding in `config`; the warning on success. Refused or unsaved, nothing
// changes: the listener and the store keep the binding they had.
Validation hotkey_set(BindingStore& store, HotkeyConfig& config, const HotkeyBinding& binding);

}  // namespace nuvek::hotkey
