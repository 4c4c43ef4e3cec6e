/*
 * Tests how a hotkey binding is validated, read from stored text, written as JSON and put into
 * use. The table and parsing tests feed single texts through one function each, while the command
 * tests run hotkey_set and hotkey_get_current over an in-memory store and a HotkeyConfig. Setting
 * a binding has to leave store and listener in agreement: both change on success, and both keep
 * the old binding when validation refuses or the save fails. Key events are sent to the config to
 * show which binding is live and whether its progress was reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hotkey/hotkey.hpp"
#include "log/log.hpp"

namespace nuvek::hotkey {
namespace {

using M = HotkeyMode;

// Flattens a two-level result into one string for the table. The outer level says refused or
// accepted, and an accepted binding may still carry a warning: holding RightAlt gives "accepted
// right_alt_alt_gr", holding F8 plain "accepted". The refusal is checked first because the inner
// optional exists only on acceptance.
std::string verdict(const Validation& v) {
  if (!v) return "refused " + std::string(to_wire(v.error()));
  if (!*v) return "accepted";
  return "accepted " + std::string(to_wire(**v));
}

// Pins the exact reason as well as the refusal, since one trigger can break several rules. The
// order of modifiers does not matter: Ctrl+Alt+Delete and Alt+Ctrl+Delete are both os_reserved,
// while adding Shift makes it an accepted combination with a warning. Key names are
// case-sensitive, so "rightcontrol" and "Ctrl+a" are refused.
TEST(HotkeyValidation, Table) {
  // Plain texts, not strings: g++ 12 at -O3 falsely reports the destruction of a long initialiser list of
  // std::string members as a use of uninitialised memory, once for every case.
  struct Case {
    // Mirrors HotkeyBinding with a view in place of its string. The views point at literals, which
    // last for the whole program.
    struct {
      M mode;
      std::string_view trigger;
    } binding;
    std::string_view expect;
  };
  // Grouped by mode, because the same trigger can pass in one and fail in another: F8 is accepted
  // for hold but refused for double tap, which takes modifiers only.
  const Case cases[] = {
      // hold
      {{M::Hold, "RightControl"}, "accepted"},
      {{M::Hold, "LeftAlt"}, "accepted"},
      {{M::Hold, "RightAlt"}, "accepted right_alt_alt_gr"},
      {{M::Hold, "F8"}, "accepted"},
      {{M::Hold, "F12"}, "accepted"},
      {{M::Hold, "A"}, "refused hold_needs_modifier_or_fkey"},
      {{M::Hold, "F13"}, "refused hold_needs_modifier_or_fkey"},
      {{M::Hold, "Ctrl"}, "refused hold_needs_modifier_or_fkey"},
      // Function keys the hook never reports in that spelling.
      {{M::Hold, "F01"}, "refused unsupported_key"},
      {{M::Hold, "F+8"}, "refused unsupported_key"},
      // double tap
      {{M::DoubleTap, "RightControl"}, "accepted"},
      {{M::DoubleTap, "LeftShift"}, "accepted"},
      {{M::DoubleTap, "RightAlt"}, "accepted right_alt_alt_gr"},
      {{M::DoubleTap, "F8"}, "refused double_tap_needs_modifier"},
      {{M::DoubleTap, "Space"}, "refused double_tap_needs_modifier"},
      {{M::DoubleTap, "rightcontrol"}, "refused double_tap_needs_modifier"},
      // toggle
      {{M::Toggle, "Ctrl+Alt+Space"}, "accepted"},
      {{M::Toggle, "Alt+`"}, "accepted"},
      {{M::Toggle, "F9"}, "accepted"},
      {{M::Toggle, "F12"}, "accepted"},
      {{M::Toggle, "Ctrl+Shift+K"}, "accepted ctrl_shift_combo"},
      {{M::Toggle, "Shift+Ctrl+1"}, "accepted ctrl_shift_combo"},
      {{M::Toggle, "Ctrl+Alt+Shift+Delete"}, "accepted ctrl_shift_combo"},
      {{M::Toggle, "Ctrl+Ctrl+Delete"}, "accepted"},
      {{M::Toggle, "Ctrl+Backspace"}, "accepted"},
      {{M::Toggle, "Ctrl+Alt+Delete"}, "refused os_reserved"},
      {{M::Toggle, "Alt+Ctrl+Delete"}, "refused os_reserved"},
      {{M::Toggle, "Ctrl+Escape"}, "refused os_reserved"},
      {{M::Toggle, "Shift+Ctrl+Escape"}, "refused os_reserved"},
      {{M::Toggle, "Alt+Escape"}, "refused os_reserved"},
      {{M::Toggle, "Alt+Tab"}, "refused os_reserved"},
      {{M::Toggle, "Alt+F4"}, "refused os_reserved"},
      {{M::Toggle, "Alt+Alt+Tab"}, "accepted"},
      {{M::Toggle, "Space"}, "refused bare_typing_key"},
      {{M::Toggle, "Escape"}, "refused bare_typing_key"},
      {{M::Toggle, "A+B"}, "refused bare_typing_key"},
      {{M::Toggle, "Shift+Escape"}, "refused unsupported_key"},
      {{M::Toggle, "Ctrl+F13"}, "refused unsupported_key"},
      {{M::Toggle, "Ctrl+A+B"}, "refused unsupported_key"},
      {{M::Toggle, "Ctrl+LeftControl"}, "refused unsupported_key"},
      {{M::Toggle, "Ctrl+;"}, "refused unsupported_key"},
      {{M::Toggle, "Win+A"}, "refused super_key"},
      {{M::Toggle, "Ctrl+Meta"}, "refused super_key"},
      {{M::Toggle, "Super"}, "refused super_key"},
      {{M::Toggle, ""}, "refused unparseable"},
      {{M::Toggle, "+A"}, "refused unparseable"},
      {{M::Toggle, "Ctrl+"}, "refused unparseable"},
      {{M::Toggle, "Ctrl++A"}, "refused unparseable"},
      {{M::Toggle, "Ctrl+Alt"}, "refused unparseable"},
      // Triggers the listener could never fire are refused, not accepted.
      {{M::Toggle, "Ctrl+a"}, "refused unsupported_key"},
      {{M::Toggle, "Ctrl+F01"}, "refused unsupported_key"},
      {{M::Toggle, "F01"}, "refused unsupported_key"},
      {{M::Toggle, "Ctrl + A"}, "refused unparseable"},
      {{M::Toggle, "Ctrl+ A"}, "refused unparseable"},
      {{M::Toggle, "Ctrl+A "}, "refused unparseable"},
      {{M::Toggle, "Ctrl+\u00a0A"}, "refused unparseable"},
  };
  for (const auto& c : cases) {
    // The real binding, with its owning string, is built one case at a time here.
    const HotkeyBinding binding{c.binding.mode, std::string(c.binding.trigger)};
    EXPECT_EQ(verdict(validate_hotkey_binding(binding)), c.expect)
        << to_wire(c.binding.mode) << " \"" << c.binding.trigger << "\"";
  }
}

// This check is looser than validation: it reads the part after F as a number from 1 to 12 and
// lets a plus sign and leading zeros through. So "F01" passes here, yet the table above refuses it
// as unsupported_key.
TEST(HotkeyValidation, IsFunctionKey) {
  for (std::string_view yes : {"F1", "F9", "F12", "F01", "F+1", "F+012", "F0012"})
    EXPECT_TRUE(is_function_key(yes)) << yes;
  // Covers both ends of the range, missing digits, a negative number, stray spaces and lower case.
  // F99999999999 does not fit in 32 bits and must be turned down rather than wrap round to a valid
  // number.
  for (std::string_view no :
       {"F0", "F13", "F", "F+", "F-1", "f1", "F1 ", " F1", "F256", "F99999999999", "FF1", "F1a"}) {
    EXPECT_FALSE(is_function_key(no)) << no;
  }
}

// Parsing has no failure result: whatever text is stored, a binding comes back. Validation is a
// separate step.
TEST(HotkeyBindingText, ParseStoredTexts) {
  // Written out rather than taken from default_hotkey_binding(), so a changed default shows up as
  // a failure here.
  const HotkeyBinding def{M::DoubleTap, "RightControl"};
  struct Case {
    std::optional<std::string> stored;
    HotkeyBinding expect;
  };
  // Three outcomes: absent or blank text gives the default, a JSON object with a known mode and a
  // string trigger gives that binding, and other text becomes a toggle trigger. Trimming covers
  // Unicode spaces too, so U+3000 followed by U+00A0 counts as blank and a trailing U+2003 is
  // dropped.
  const std::vector<Case> cases = {
      {std::nullopt, def},
      {"", def},
      {"  \t\n ", def},
      {"\u3000\u00a0", def},
      {R"({"mode":"hold","trigger":"F8"})", {M::Hold, "F8"}},
      {"  {\"mode\":\"hold\",\"trigger\":\"F8\"}\n", {M::Hold, "F8"}},
      {R"({"trigger":"F8","mode":"toggle","extra":1})", {M::Toggle, "F8"}},
      {"Ctrl+Alt+Space", {M::Toggle, "Ctrl+Alt+Space"}},
      {" Ctrl+Alt+Space\u2003", {M::Toggle, "Ctrl+Alt+Space"}},
      // Not a binding: the whole trimmed text becomes a toggle trigger, never validated.
      {R"({"mode":"press","trigger":"F8"})", {M::Toggle, R"({"mode":"press","trigger":"F8"})"}},
      {R"({"mode":"hold"})", {M::Toggle, R"({"mode":"hold"})"}},
      {R"({"mode":"hold","trigger":8})", {M::Toggle, R"({"mode":"hold","trigger":8})"}},
      {"\"F8\"", {M::Toggle, "\"F8\""}},
      {"Ctrl+a", {M::Toggle, "Ctrl+a"}},
  };
  for (const auto& c : cases) {
    // Passes nullopt on as nullopt, so that an absent value and an empty string are tested as
    // separate inputs.
    auto got = parse_hotkey_binding(c.stored ? std::optional<std::string_view>(*c.stored) : std::nullopt);
    EXPECT_EQ(got, c.expect) << (c.stored ? *c.stored : "(absent)");
  }
}

// Compares the exact text, so both the order of the keys and the spelling of the mode names are
// fixed.
TEST(HotkeyBindingText, JsonForms) {
  EXPECT_EQ(default_hotkey_binding().to_store_text(), R"({"mode":"double_tap","trigger":"RightControl"})");
  EXPECT_EQ((HotkeyBinding{M::Toggle, "Alt+`"}).to_json().dump(), R"({"mode":"toggle","trigger":"Alt+`"})");
  // Each preset has to survive being stored and read back. One that did not would return as a
  // toggle whose trigger is the JSON text itself.
  for (const auto& p : hotkey_presets()) {
    EXPECT_EQ(parse_hotkey_binding(p.binding.to_store_text()), p.binding);
  }
  // from_json is strict where parse_hotkey_binding is lenient: a value that is not an object is
  // refused, and so is the mode "Hold", as the stored names are lower case.
  EXPECT_FALSE(HotkeyBinding::from_json(nlohmann::json::array()));
  EXPECT_FALSE(HotkeyBinding::from_json(nlohmann::json{{"mode", "Hold"}, {"trigger", "F8"}}));
  EXPECT_EQ(describe(ForbiddenReason::HoldNeedsModifierOrFkey), "hold requires a modifier or F1\u2013F12.");
}

TEST(HotkeyPresets, NineInOrderAndEachGoesThroughValidation) {
  auto presets = hotkey_presets();
  // Needs the ordered JSON type: the plain one sorts its keys and would put "binding" before
  // "label_key".
  OrderedJson all = OrderedJson::array();
  for (const auto& p : presets) all.push_back(p.to_json());
  EXPECT_EQ(all.dump(),
            R"([{"label_key":"double_tap_right_ctrl","binding":{"mode":"double_tap","trigger":"RightControl"}},)"
            R"({"label_key":"double_tap_left_ctrl","binding":{"mode":"double_tap","trigger":"LeftControl"}},)"
            R"({"label_key":"double_tap_right_shift","binding":{"mode":"double_tap","trigger":"RightShift"}},)"
            R"({"label_key":"hold_right_ctrl","binding":{"mode":"hold","trigger":"RightControl"}},)"
            R"({"label_key":"hold_f8","binding":{"mode":"hold","trigger":"F8"}},)"
            R"({"label_key":"hold_right_alt","binding":{"mode":"hold","trigger":"RightAlt"}},)"
            R"({"label_key":"toggle_ctrl_alt_space","binding":{"mode":"toggle","trigger":"Ctrl+Alt+Space"}},)"
            R"({"label_key":"toggle_alt_backquote","binding":{"mode":"toggle","trigger":"Alt+`"}},)"
            R"({"label_key":"toggle_f9","binding":{"mode":"toggle","trigger":"F9"}}])");
  for (const auto& p : presets) {
    auto v = validate_hotkey_binding(p.binding);
    ASSERT_TRUE(v) << p.label_key;
    // Holding RightAlt is the one preset expected to carry a warning; the others must be accepted
    // without one.
    EXPECT_EQ(v->has_value(), p.label_key == "hold_right_alt") << p.label_key;
  }
}

// A store that behaves like the settings store: a set changes the value in memory, then saves the file, which
// may fail.
class FakeStore final : public BindingStore {
 public:
  // What get() returns. It can run ahead of `file` when a save fails, and the tests compare the
  // two to see whether that gap was closed.
  std::optional<std::string> memory;
  std::optional<std::string> file;
  bool fail_save = false;

  std::optional<std::string> get() override { return memory; }
  // Memory changes before the save is tried, so a failure leaves the new text in memory and the
  // old one in the file. hotkey_set has to undo exactly that.
  std::expected<void, std::string> set(const std::string& text) override {
    memory = text;
    if (fail_save) return std::unexpected("rename nuvek.store.json: permission denied");
    file = memory;
    return {};
  }
  // Puts back memory only, because a failed save has not touched the file. A previous value of
  // nullopt makes the entry absent again.
  void restore(const std::optional<std::string>& previous) override { memory = previous; }
};

// A store with no entry and one holding only spaces both read as the default. Plain text from the
// store reads as a toggle.
TEST(HotkeyCommands, GetCurrentReadsTheStore) {
  FakeStore store;
  EXPECT_EQ(hotkey_get_current(store), default_hotkey_binding());
  store.memory = "   ";
  EXPECT_EQ(hotkey_get_current(store), default_hotkey_binding());
  store.memory = "Ctrl+Alt+Space";
  EXPECT_EQ(hotkey_get_current(store), (HotkeyBinding{M::Toggle, "Ctrl+Alt+Space"}));
}

TEST(HotkeyCommands, SetStoresInstallsAndWarns) {
  FakeStore store;
  HotkeyConfig config;
  config.set(default_hotkey_binding());

  auto r = hotkey_set(store, config, {M::Hold, "RightAlt"});
  ASSERT_TRUE(r);
  // The outer result says the binding was stored and installed; the inner optional holds the
  // warning, which does not prevent either.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(to_wire(**r), "right_alt_alt_gr");
  EXPECT_EQ(store.file, R"({"mode":"hold","trigger":"RightAlt"})");
  EXPECT_EQ(config.binding(), (HotkeyBinding{M::Hold, "RightAlt"}));
  EXPECT_EQ(hotkey_get_current(store), (HotkeyBinding{M::Hold, "RightAlt"}));
  // The new binding is live and starts from rest.
  EXPECT_EQ(config.on_key("RightAlt", platform::KeyTransition::Down, 0), HotkeyAction::Start);

  r = hotkey_set(store, config, {M::Toggle, "Ctrl+Alt+Space"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // The hold begun above was still open when the toggle was installed. Releasing RightAlt now
  // gives no action, so neither the old binding nor its progress is carried over.
  EXPECT_FALSE(config.on_key("RightAlt", platform::KeyTransition::Up, 5));
}

// Each binding here is refused for a different reason, and all go through the same store and
// config, so a trace left by any of them would still show in the checks after the loop.
TEST(HotkeyCommands, RefusedBindingChangesNothing) {
  FakeStore store;
  store.memory = store.file = R"({"mode":"hold","trigger":"F8"})";
  HotkeyConfig config;
  config.set({M::Hold, "F8"});
  for (const auto& [binding, reason] :
       std::vector<std::pair<HotkeyBinding, std::string>>{{{M::DoubleTap, "F8"}, "double_tap_needs_modifier"},
                                                          {{M::Hold, "A"}, "hold_needs_modifier_or_fkey"},
                                                          {{M::Toggle, "Ctrl+a"}, "unsupported_key"},
                                                          {{M::Toggle, "Ctrl + A"}, "unparseable"}}) {
    auto r = hotkey_set(store, config, binding);
    // Stops the test if a binding is accepted, since error() may only be read from a refusal.
    ASSERT_FALSE(r) << binding.trigger;
    EXPECT_EQ(to_wire(r.error()), reason);
  }
  EXPECT_EQ(store.memory, R"({"mode":"hold","trigger":"F8"})");
  EXPECT_EQ(config.binding(), (HotkeyBinding{M::Hold, "F8"}));
}

// Runs once with a binding stored before and once with an empty store. The second case matters
// because undoing the change must leave the entry absent, not write the default into it.
TEST(HotkeyCommands, FailedSaveKeepsTheOldBindingEverywhere) {
  std::string captured;
  // The logger writes into `captured`, a local of this test, so it has to be replaced before the
  // test returns.
  log::install_for_test(log::Options{.colour = false}, &captured);
  for (bool stored_before : {true, false}) {
    FakeStore store;
    if (stored_before) store.memory = store.file = R"({"mode":"hold","trigger":"F8"})";
    const HotkeyBinding old = stored_before ? HotkeyBinding{M::Hold, "F8"} : default_hotkey_binding();
    HotkeyConfig config;
    config.set(old);
    // With the F8 hold this opens a hold that must survive the failed change. With the default
    // double tap on RightControl, F8 means nothing and gives no action.
    ASSERT_EQ(config.on_key("F8", platform::KeyTransition::Down, 0),
              stored_before ? std::optional(HotkeyAction::Start) : std::nullopt);
    store.fail_save = true;

    auto r = hotkey_set(store, config, {M::Toggle, "Ctrl+Alt+Space"});
    ASSERT_FALSE(r);
    EXPECT_EQ(to_wire(r.error()), "storage_failed");
    EXPECT_EQ(config.binding(), old);
    EXPECT_EQ(hotkey_get_current(store), old);
    // Memory must be back in step with the file: both hold the F8 text in the first case and both
    // are nullopt in the second.
    EXPECT_EQ(store.memory, store.file);
    // The listener's state was not reset either: the held F8 still ends the hold.
    if (stored_before) {
      // A config that had been given the new binding and then the old one again would have lost
      // the open hold, and this release would not give Stop.
      EXPECT_EQ(config.on_key("F8", platform::KeyTransition::Up, 10), HotkeyAction::Stop);
    }
  }
  // The caller only gets the reason storage_failed; the store's own message has to appear in the
  // log.
  EXPECT_NE(captured.find("hotkey persist failed: rename nuvek.store.json: permission denied"), std::string::npos)
      << captured;
  // Detaches the logger from `captured` before that string is destroyed.
  log::install_for_test(log::Options{});
}

}  // namespace
}  // namespace nuvek::hotkey
