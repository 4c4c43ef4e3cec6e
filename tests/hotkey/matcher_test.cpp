/*
 * Feeds scripted key presses and releases to the hotkey matching and compares the resulting action
 * after each one. Times are plain arguments, so no clock, thread or hook is needed. The sequences
 * go through HotkeyConfig, which keeps the binding together with the held keys and any armed tap,
 * and the order of steps within a case therefore matters. One test works on HotkeyState directly
 * to look at the held keys, and the last one checks key codes against key names.
 */
#include "hotkey/hotkey.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <optional>
#include <string>
#include <vector>

namespace nuvek::hotkey {
namespace {

using platform::KeyTransition;
using A = HotkeyAction;

// One key event and the action due right after it. An empty expect is a claim too: the step must
// produce nothing.
struct Step {
  std::string key;
  bool down;
  int64_t at_ms;
  std::optional<HotkeyAction> expect;
};

// The steps run in order on one configuration, so held keys and armed taps carry over from step to
// step.
struct SequenceCase {
  std::string name;
  HotkeyBinding binding;
  std::vector<Step> steps;
};

// Compares as text, so a failure prints the action's name or "nothing".
std::string show(std::optional<HotkeyAction> a) { return a ? std::string(to_string(*a)) : "nothing"; }

// Leaving out the action states that the press must give none, so every step in the tables is
// checked.
Step dn(std::string k, int64_t t, std::optional<HotkeyAction> e = std::nullopt) { return {std::move(k), true, t, e}; }
Step up(std::string k, int64_t t, std::optional<HotkeyAction> e = std::nullopt) { return {std::move(k), false, t, e}; }

// Each step goes through the configuration as the hook's events do (so unnamed keys are dropped before matching).
TEST(HotkeyMatcher, Sequences) {
  // The 300 ms run from press to press. After a press at 1000, one at 1300 toggles, while one at
  // 1301 is too late and counts as a new first tap, so the press at 1500, 199 ms later, toggles. A
  // press timed before the first one counts as 0 ms apart.
  const HotkeyBinding double_tap{HotkeyMode::DoubleTap, "RightControl"};
  // Stop is given only for a release that follows a Start, so a lone release gives nothing.
  const HotkeyBinding hold{HotkeyMode::Hold, "RightControl"};
  // Ctrl and Alt are words that the left or the right key satisfies. The last part is the main
  // key, and only its press fires, provided the modifiers are held at that moment.
  const HotkeyBinding combo{HotkeyMode::Toggle, "Ctrl+Alt+Space"};
  // A completed double tap uses up both presses: with presses at 0, 100, 200 and 300, those at 100
  // and 300 toggle and the one at 200 only arms. Bindings that can never fire are listed as well;
  // they are accepted by set() and simply match nothing.
  const std::vector<SequenceCase> cases = {
      {"double tap 250 ms apart toggles",
       double_tap,
       {dn("RightControl", 0), up("RightControl", 50), dn("RightControl", 250, A::Toggle)}},
      {"double tap exactly 300 ms apart toggles",
       double_tap,
       {dn("RightControl", 1000), up("RightControl", 1100), dn("RightControl", 1300, A::Toggle)}},
      {"double tap 301 ms apart arms anew",
       double_tap,
       {dn("RightControl", 1000), up("RightControl", 1100), dn("RightControl", 1301), up("RightControl", 1350),
        dn("RightControl", 1500, A::Toggle)}},
      {"third tap arms, fourth toggles",
       double_tap,
       {dn("RightControl", 0), up("RightControl", 10), dn("RightControl", 100, A::Toggle), up("RightControl", 110),
        dn("RightControl", 200), up("RightControl", 210), dn("RightControl", 300, A::Toggle)}},
      {"a named key in between spoils the tap",
       double_tap,
       {dn("RightControl", 0), up("RightControl", 10), dn("A", 50), up("A", 60), dn("RightControl", 100),
        up("RightControl", 110), dn("RightControl", 200, A::Toggle)}},
      {"an unnamed key in between is not seen",
       double_tap,
       {dn("RightControl", 0), up("RightControl", 10), dn("Up", 50), up("Up", 60), dn("RightControl", 100, A::Toggle)}},
      {"auto-repeat of the trigger gives nothing",
       double_tap,
       {dn("RightControl", 0), dn("RightControl", 30), dn("RightControl", 60), up("RightControl", 90)}},
      {"time going backwards counts as no time",
       double_tap,
       {dn("RightControl", 500), up("RightControl", 510), dn("RightControl", 400, A::Toggle)}},
      {"releases never toggle in double tap",
       double_tap,
       {dn("RightControl", 0), up("RightControl", 10), dn("RightControl", 20, A::Toggle), up("RightControl", 30)}},

      {"hold: press starts, repeats nothing, release stops",
       hold,
       {dn("RightControl", 0, A::Start), dn("RightControl", 40), dn("RightControl", 80),
        up("RightControl", 500, A::Stop)}},
      {"hold: release without start gives nothing", hold, {up("RightControl", 0)}},
      {"hold: other keys are ignored",
       hold,
       {dn("LeftControl", 0), up("LeftControl", 10), dn("RightControl", 20, A::Start), dn("A", 30), up("A", 40),
        up("RightControl", 50, A::Stop)}},

      {"combination with right Ctrl and left Alt",
       combo,
       {dn("RightControl", 0), dn("LeftAlt", 10), dn("Space", 20, A::Toggle), up("Space", 30),
        dn("Space", 40, A::Toggle)}},
      {"combination with only Alt held", combo, {dn("LeftAlt", 0), dn("Space", 10)}},
      {"combination: extra held keys do not matter",
       combo,
       {dn("LeftShift", 0), dn("LeftControl", 1), dn("RightAlt", 2), dn("Space", 3, A::Toggle)}},
      {"combination: released modifier no longer counts",
       combo,
       {dn("LeftControl", 0), dn("LeftAlt", 1), up("LeftControl", 2), dn("Space", 3)}},
      {"combination: repeat of the main key gives nothing",
       combo,
       {dn("LeftControl", 0), dn("LeftAlt", 1), dn("Space", 2, A::Toggle), dn("Space", 3)}},
      {"toggle F8 fires on each press, not on repeats",
       {HotkeyMode::Toggle, "F8"},
       {dn("F8", 0, A::Toggle), dn("F8", 30), up("F8", 60), dn("F8", 90, A::Toggle)}},
      {"toggle RightAlt never fires", {HotkeyMode::Toggle, "RightAlt"}, {dn("RightAlt", 0), up("RightAlt", 10)}},
      {"toggle with blanks around + never fires",
       {HotkeyMode::Toggle, "Ctrl + A"},
       {dn("LeftControl", 0), dn("A", 1), up("A", 2), dn(" A", 3)}},
      {"toggle with a lower-case letter never fires",
       {HotkeyMode::Toggle, "Ctrl+a"},
       {dn("LeftControl", 0), dn("A", 1)}},
      {"toggle with a non-modifier earlier part never fires", {HotkeyMode::Toggle, "A+B"}, {dn("A", 0), dn("B", 1)}},
      {"toggle: modifier words satisfied by either side",
       {HotkeyMode::Toggle, "Shift+Alt+`"},
       {dn("RightShift", 0), dn("RightAlt", 1), dn("`", 2, A::Toggle)}},
  };
  for (const auto& c : cases) {
    // A new configuration for each case, so no held key or armed tap leaks into the next.
    HotkeyConfig config;
    config.set(c.binding);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto got = config.on_key(s.key, s.down ? KeyTransition::Down : KeyTransition::Up, s.at_ms);
      // Doesn't stop at a mismatch. Later steps of the same case may then fail as a consequence,
      // so look at the first reported step.
      EXPECT_EQ(show(got), show(s.expect)) << c.name << ", step " << i << " (" << s.key << ")";
    }
  }
}

// Before any set() there is no binding, and key events are accepted and ignored.
TEST(HotkeyMatcher, EmptyConfigurationIgnoresEverything) {
  HotkeyConfig config;
  EXPECT_FALSE(config.binding());
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Down, 0));
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Down, 10));
}

TEST(HotkeyMatcher, InstallingABindingResetsTheState) {
  HotkeyConfig config;
  config.set({HotkeyMode::Hold, "RightControl"});
  ASSERT_EQ(config.on_key("RightControl", KeyTransition::Down, 0), A::Start);
  // A key held across the change: its release is harmless and it no longer counts as held.
  config.set({HotkeyMode::Hold, "RightControl"});
  // The change of binding forgot the Start, so this release gives nothing where it would otherwise
  // give Stop.
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Up, 10));
  // Would be taken for a repeat if the key still counted as held; Start shows that the change
  // cleared it.
  EXPECT_EQ(config.on_key("RightControl", KeyTransition::Down, 20), A::Start);

  config.set({HotkeyMode::DoubleTap, "RightControl"});
  // The key was pressed under the Hold binding, so this release belongs to no tap.
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Up, 25));
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Down, 30));  // arms
  config.set({HotkeyMode::DoubleTap, "RightControl"});                   // disarms
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Up, 35));
  // Only 10 ms after the press at 30, which would toggle had the tap stayed armed. Instead it arms
  // a new one.
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Down, 40));
  EXPECT_EQ(config.on_key("RightControl", KeyTransition::Down, 45), std::nullopt);  // a repeat
  EXPECT_FALSE(config.on_key("RightControl", KeyTransition::Up, 50));
  // Pairs with the press at 40, 20 ms earlier. The repeat at 45 neither toggled nor spoiled that
  // tap.
  EXPECT_EQ(config.on_key("RightControl", KeyTransition::Down, 60), A::Toggle);
  EXPECT_EQ(config.binding(), (HotkeyBinding{HotkeyMode::DoubleTap, "RightControl"}));
}

TEST(HotkeyMatcher, MatcherTracksHeldKeysExactly) {
  // Bypasses HotkeyConfig, whose interface as used here doesn't show the held keys.
  HotkeyState state({HotkeyMode::Toggle, "Ctrl+Space"});
  EXPECT_FALSE(match_hotkey_event(state, "LeftControl", KeyTransition::Down, 0));
  // The set holds the name of the actual key, not the word Ctrl from the binding.
  EXPECT_TRUE(state.held.contains("LeftControl"));
  EXPECT_EQ(match_hotkey_event(state, "Space", KeyTransition::Down, 1), A::Toggle);
  EXPECT_FALSE(match_hotkey_event(state, "LeftControl", KeyTransition::Up, 2));
  EXPECT_FALSE(match_hotkey_event(state, "Space", KeyTransition::Up, 3));
  // Space has gone as well as LeftControl, so the main key is tracked like the modifiers. A main
  // key left behind would make its next press look like a repeat.
  EXPECT_TRUE(state.held.empty());
}

TEST(HotkeyKeyNames, Table) {
  // Runs of codes are tested at their edges: 0x39 gives "9" and 0x3A nothing, 0x7B gives "F12" and
  // 0x7C nothing.
  const std::vector<std::pair<uint32_t, std::optional<std::string_view>>> cases = {
      {0x08, "Backspace"},
      {0x09, "Tab"},
      {0x0D, "Enter"},
      {0x1B, "Escape"},
      {0x20, "Space"},
      {0x2E, "Delete"},
      {0x30, "0"},
      {0x39, "9"},
      {0x41, "A"},
      {0x5A, "Z"},
      {0x5B, "Super"},
      {0x70, "F1"},
      {0x7B, "F12"},
      {0xA0, "LeftShift"},
      {0xA1, "RightShift"},
      {0xA2, "LeftControl"},
      {0xA3, "RightControl"},
      {0xA4, "LeftAlt"},
      {0xA5, "RightAlt"},
      {0xC0, "`"},
      {0x5C, std::nullopt},
      {0x10, std::nullopt},
      {0x11, std::nullopt},
      {0x12, std::nullopt},
      {0x14, std::nullopt},
      {0x26, std::nullopt},
      {0x60, std::nullopt},
      {0x7C, std::nullopt},
      {0xBA, std::nullopt},
      {0x3A, std::nullopt},
  };
  for (const auto& [vk, name] : cases) {
    EXPECT_EQ(key_name(vk), name) << std::hex << vk;
    if (name) {
      // Each name the table gives must also be accepted as a name, or the key could be reported
      // but not matched.
      EXPECT_TRUE(is_key_name(*name)) << *name;
    }
  }
  // Every name the table can produce, and nothing else.
  size_t named = 0;
  // has_value() adds 1 for each code that has a name and 0 for the others.
  for (uint32_t vk = 0; vk < 256; ++vk) named += key_name(vk).has_value();
  // In the order of the table: six keys from Backspace to Delete, ten digits, 26 letters, Super,
  // twelve function keys, six sided modifiers and the backtick, 62 in all. A key added to the
  // table has to be added here.
  EXPECT_EQ(named, 6u + 10u + 26u + 1u + 12u + 6u + 1u);
  // Ctrl, Shift and Alt are words for bindings, not names of keys. F0, F01 and F13 rule out loose
  // parsing of the number, "a" rules out ignoring case, and " A" rules out trimming.
  for (std::string_view not_a_name : {"a", "F0", "F13", "F01", "Up", "Ctrl", "Shift", "Alt", "", " A", "Win"}) {
    EXPECT_FALSE(is_key_name(not_a_name)) << not_a_name;
  }
  // An empty name from a key event, at the very end of its buffer: no character of it may be read.
  auto buffer = std::make_unique<char[]>(3);
  // Exactly three bytes and no terminator, so the view below starts one past the end. Such a
  // pointer may be formed but not read, and a memory checker would report a look at the first
  // character made before the length is tested.
  std::memcpy(buffer.get(), "F12", 3);
  EXPECT_FALSE(is_key_name(std::string_view(buffer.get() + 3, 0)));
}

}  // namespace
}  // namespace nuvek::hotkey
