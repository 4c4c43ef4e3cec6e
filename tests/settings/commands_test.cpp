/*
 * Checks the preference commands against a real store file in a temporary folder. One table of
 * getters, each row with its command name, store key and fresh default, serves several tests: a
 * case names a getter, and the row found for it supplies the key to write or look for in the file
 * and the call that reads the value back. Cases either put JSON text in the file before a store is
 * opened and look at the getter's answer, or call a setter and compare both the file and the
 * getter. The remaining tests cover refused values, saves that fail, and what setting the overlay
 * position asks of its window.
 */
#include "settings/commands.hpp"
#include "settings/stored_form_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <variant>

#include "platform/headless/shell.hpp"
#include "temp_folder.hpp"

namespace nuvek::settings {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// A getter's answer as JSON, as the command reply carries it (nothing is null).
using Getter = std::function<json(const Settings&)>;

// For getters that may answer nothing: an empty optional becomes JSON null and so equals a
// `nullptr` in a table, while a held empty string becomes "" and stays distinct from it.
template <class T>
json as_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

struct GetterRow {
  const char* command;
  const char* key;
  Getter get;
  json fresh;  // the default on a fresh store
};

// Built on the first call and kept until the process ends. `getter` hands out references into this
// vector, so it must not change once built.
const std::vector<GetterRow>& getters() {
  static const std::vector<GetterRow> rows = {
      {"creator_mode_get", "settings.creatorMode", [](auto& s) { return json(creator_mode_get(s)); }, false},
      {"creator_signature_get", "settings.creatorSignature", [](auto& s) { return json(creator_signature_get(s)); },
       ""},
      {"filler_cleanup_get", "settings.fillerCleanupEnabled", [](auto& s) { return json(filler_cleanup_get(s)); },
       true},
      {"trailing_space_get", "settings.appendTrailingSpaceEnabled", [](auto& s) { return json(trailing_space_get(s)); },
       true},
      {"fuzzy_dictionary_get", "settings.fuzzyDictionaryEnabled", [](auto& s) { return json(fuzzy_dictionary_get(s)); },
       true},
      {"fuzzy_threshold_get", "settings.fuzzyDictionaryThreshold", [](auto& s) { return json(fuzzy_threshold_get(s)); },
       0.35},
      {"clipboard_restore_get", "settings.restorePreviousClipboardEnabled",
       [](auto& s) { return json(clipboard_restore_get(s)); }, true},
      {"paste_method_get", "settings.pasteMethod", [](auto& s) { return json(paste_method_get(s)); }, "auto"},
      {"auto_submit_get", "settings.autoSubmitKey", [](auto& s) { return json(auto_submit_get(s)); }, "none"},
      {"audio_device_get_selected", "settings.audioDeviceName",
       [](auto& s) { return as_json(audio_device_get_selected(s)); }, nullptr},
      {"overlay_position_get", "settings.overlayPosition", [](auto& s) { return json(overlay_position_get(s)); },
       "bottom"},
      {"theme_get", "settings.theme", [](auto& s) { return json(theme_get(s)); }, "system"},
      {"language_get", "settings.language", [](auto& s) { return as_json(language_get(s)); }, nullptr},
  };
  return rows;
}

// Throws for a name without a row, so a mistyped command in a case table fails its test instead of
// being skipped.
const GetterRow& getter(std::string_view command) {
  // One side is a string_view, so this compares the text and not the pointers.
  for (const auto& r : getters())
    if (r.command == command) return r;
  throw std::logic_error("no getter row");
}

TEST(SettingsCommands, AFreshStoreGivesEveryDefaultAndWritesNothing) {
  TempFolder t;
  Settings s(t.config());
  for (const auto& row : getters()) EXPECT_EQ(row.get(s), row.fresh) << row.command;
  // Looked at after every getter has run, so one check of the disk covers all the rows.
  EXPECT_FALSE(std::filesystem::exists(t.store())) << "no getter writes its default back";
}

// A value another program (or an older build) left under the key, and what the getter makes of it.
struct StoredCase {
  const char* command;
  // Raw JSON text that is pasted into the file, so a text value brings its own quotes: `"true"` in
  // quotes is a text, and bare `true` is a flag.
  const char* stored;
  json expected;
};

// A value of the wrong JSON type reads as the default: `0` under the filler flag gives true, and
// the text "0.5" under the threshold gives 0.35. A value of the right type passes unchecked for
// the threshold (2.5) and the paste method ("telepathy"), whereas theme and overlay position know
// just their exact lower-case words. An empty device name or language reads as null.
TEST(SettingsCommands, GettersApplyTheirFiltersAndDefaultsToStoredValues) {
  const StoredCase cases[] = {
      {"creator_mode_get", R"("true")", false},
      {"creator_mode_get", "true", true},
      {"creator_signature_get", R"("— Ana")", "— Ana"},
      {"creator_signature_get", "42", ""},
      {"filler_cleanup_get", "0", true},
      {"filler_cleanup_get", "false", false},
      {"fuzzy_threshold_get", "1", 1.0},
      {"fuzzy_threshold_get", "2.5", 2.5},
      {"fuzzy_threshold_get", R"("0.5")", 0.35},
      {"fuzzy_threshold_get", "null", 0.35},
      {"paste_method_get", R"("")", ""},
      {"paste_method_get", R"("telepathy")", "telepathy"},
      {"auto_submit_get", R"("enter")", "enter"},
      {"auto_submit_get", "true", "none"},
      {"audio_device_get_selected", R"("")", nullptr},
      {"audio_device_get_selected", R"("USB Mic")", "USB Mic"},
      {"audio_device_get_selected", "1", nullptr},
      {"overlay_position_get", R"("top")", "top"},
      {"overlay_position_get", R"("off")", "off"},
      {"overlay_position_get", R"("left")", "bottom"},
      {"overlay_position_get", R"("TOP")", "bottom"},
      {"overlay_position_get", "true", "bottom"},
      {"theme_get", R"("dark")", "dark"},
      {"theme_get", R"("light")", "light"},
      {"theme_get", R"("blue")", "system"},
      {"theme_get", R"("Dark")", "system"},
      {"language_get", R"("")", nullptr},
      {"language_get", R"("de")", "de"},
      {"language_get", R"("klingon")", "klingon"},
  };
  for (const auto& c : cases) {
    TempFolder t;
    const auto& row = getter(c.command);
    // Written before the store is opened, as a file from an earlier run would be. The theme row
    // with "blue" gives `{"settings.theme":"blue"}`.
    write_text(t.store(), std::string("{\"") + row.key + "\":" + c.stored + "}");
    Settings s(t.config());
    EXPECT_EQ(row.get(s), c.expected) << c.command << " on " << c.stored;
  }
}

// A setter's call, the JSON it must leave under the key, and what the matching getter then answers.
struct SetCase {
  // `stored` and `read_back` are separate because they can differ: choosing no audio device leaves
  // "" in the file, which the getter then answers as null.
  const char* label;
  std::function<CommandResult(const Settings&)> set;
  const char* getter;
  json stored;
  json read_back;
};

// The overlay rows pass no window and an empty placement function, so the setter has to manage
// without either. A position it does not know is not refused but stored as "bottom", as "TOP" and
// " top" show; the threshold is stored as given, even at -1.
TEST(SettingsCommands, SettersStoreTheirValueAndTheGetterReadsItBack) {
  const SetCase cases[] = {
      {"creator_mode true", [](auto& s) { return creator_mode_set(s, true); }, "creator_mode_get", true, true},
      {"creator_signature", [](auto& s) { return creator_signature_set(s, "  sig "); }, "creator_signature_get",
       "  sig ", "  sig "},
      {"creator_signature empty", [](auto& s) { return creator_signature_set(s, ""); }, "creator_signature_get", "",
       ""},
      {"filler_cleanup false", [](auto& s) { return filler_cleanup_set(s, false); }, "filler_cleanup_get", false,
       false},
      {"trailing_space false", [](auto& s) { return trailing_space_set(s, false); }, "trailing_space_get", false,
       false},
      {"fuzzy_dictionary false", [](auto& s) { return fuzzy_dictionary_set(s, false); }, "fuzzy_dictionary_get", false,
       false},
      {"fuzzy_threshold 2.5 unclamped", [](auto& s) { return fuzzy_threshold_set(s, 2.5); }, "fuzzy_threshold_get", 2.5,
       2.5},
      {"fuzzy_threshold -1", [](auto& s) { return fuzzy_threshold_set(s, -1.0); }, "fuzzy_threshold_get", -1.0, -1.0},
      {"clipboard_restore false", [](auto& s) { return clipboard_restore_set(s, false); }, "clipboard_restore_get",
       false, false},
      {"paste_method", [](auto& s) { return paste_method_set(s, "Whatever"); }, "paste_method_get", "Whatever",
       "Whatever"},
      {"auto_submit", [](auto& s) { return auto_submit_set(s, "ctrl_enter"); }, "auto_submit_get", "ctrl_enter",
       "ctrl_enter"},
      {"audio_device name", [](auto& s) { return audio_device_set_selected(s, "USB Mic"); },
       "audio_device_get_selected", "USB Mic", "USB Mic"},
      {"audio_device null", [](auto& s) { return audio_device_set_selected(s, std::nullopt); },
       "audio_device_get_selected", "", nullptr},
      {"theme dark", [](auto& s) { return theme_set(s, "dark"); }, "theme_get", "dark", "dark"},
      {"theme light", [](auto& s) { return theme_set(s, "light"); }, "theme_get", "light", "light"},
      {"theme system", [](auto& s) { return theme_set(s, "system"); }, "theme_get", "system", "system"},
      {"language", [](auto& s) { return language_set(s, "fr"); }, "language_get", "fr", "fr"},
      {"language empty", [](auto& s) { return language_set(s, ""); }, "language_get", "", nullptr},
      {"overlay top", [](auto& s) { return overlay_position_set(s, "top", nullptr, {}); }, "overlay_position_get",
       "top", "top"},
      {"overlay off", [](auto& s) { return overlay_position_set(s, "off", nullptr, {}); }, "overlay_position_get",
       "off", "off"},
      {"overlay TOP", [](auto& s) { return overlay_position_set(s, "TOP", nullptr, {}); }, "overlay_position_get",
       "bottom", "bottom"},
      {"overlay empty", [](auto& s) { return overlay_position_set(s, "", nullptr, {}); }, "overlay_position_get",
       "bottom", "bottom"},
      {"overlay ' top'", [](auto& s) { return overlay_position_set(s, " top", nullptr, {}); }, "overlay_position_get",
       "bottom", "bottom"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the file can hold nothing but the key this setter wrote.
    TempFolder t;
    Settings s(t.config());
    auto r = c.set(s);
    // The message after `<<` is evaluated just when the assertion fails, so `error()` is not read
    // from a successful result.
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    const auto& row = getter(c.getter);
    // Compares the whole document, so a setter that also wrote a second key would fail here even
    // with its own value right.
    EXPECT_EQ(json::parse(read_text(t.store())), (json{{row.key, c.stored}})) << c.label;
    EXPECT_EQ(row.get(s), c.read_back) << c.label;
  }
}

TEST(SettingsCommands, ThemeSetRefusesAnythingButTheThreeExactWordsAndStoresNothing) {
  TempFolder t;
  Settings s(t.config());
  // Starts from "light" and not from the default "system", so a refusal that reset the theme would
  // show up in the loop below.
  ASSERT_TRUE(theme_set(s, "light"));
  for (const char* bad : {"Dark", "", " dark", "dark ", "blue"}) {
    auto r = theme_set(s, bad);
    ASSERT_FALSE(r) << bad;
    // The refused text is quoted as it came, blanks included; for the empty text the message ends
    // in two backticks with nothing between them.
    EXPECT_EQ(r.error(), std::string("theme must be one of system|light|dark, got `") + bad + "`");
    EXPECT_EQ(theme_get(s), "light");
  }
  EXPECT_EQ(json::parse(read_text(t.store())), (json{{"settings.theme", "light"}}));
}

TEST(SettingsCommands, ASetterWhoseSaveFailsAnswersStorePrefixAndKeepsTheOldValue) {
  TempFolder t;
  Settings s(t.config());
  // This first save has to succeed: it creates the folder that is moved away next. "type" also
  // differs from the default "auto", so the check at the end can tell a kept value from a
  // fallback.
  ASSERT_TRUE(paste_method_set(s, "type"));
  // With a plain file on the folder's path no save can write inside it. Taking away permissions
  // would not do, since root ignores them.
  std::filesystem::rename(t.config(), t.root() / "moved");
  write_text(t.config(), "a file where the folder was");

  const std::function<CommandResult()> setters[] = {
      [&] { return paste_method_set(s, "clipboard"); },
      [&] { return creator_mode_set(s, true); },
      [&] { return fuzzy_threshold_set(s, 0.9); },
      [&] { return audio_device_set_selected(s, std::nullopt); },
      [&] { return theme_set(s, "dark"); },
      [&] { return overlay_position_set(s, "top", nullptr, {}); },
  };
  for (const auto& set : setters) {
    auto r = set();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("store: "));
    // There must be a reason after the prefix, not the prefix alone.
    EXPECT_GT(r.error().size(), std::string("store: ").size());
  }
  // The file has been moved away, so "type" can come just from memory. The other keys were never
  // saved and must still read as their defaults, which shows that a failed setter leaves no trace
  // of its new value.
  EXPECT_EQ(paste_method_get(s), "type");
  EXPECT_EQ(creator_mode_get(s), false);
  EXPECT_EQ(fuzzy_threshold_get(s), 0.35);
  EXPECT_EQ(theme_get(s), "system");
  EXPECT_EQ(overlay_position_get(s), "bottom");
}

// Hiding goes through the window and placing goes through the callback, so each has its own list.
// In each case exactly one of the two is non-empty.
struct OverlayCase {
  const char* position;
  const char* stored;
  std::vector<std::string> window_ops;  // what the window was asked to do
  std::vector<std::string> placed;      // positions handed to the placement routine
};

TEST(SettingsCommands, OverlayPositionSetPlacesOrHidesTheWindowButNeverShowsIt) {
  const OverlayCase cases[] = {
      {"top", "top", {}, {"top"}},    {"Top", "bottom", {}, {"bottom"}}, {"bottom", "bottom", {}, {"bottom"}},
      {"", "bottom", {}, {"bottom"}}, {"off", "off", {"hide"}, {}},
  };
  for (const auto& c : cases) {
    TempFolder t;
    Settings s(t.config());
    // Visible from the start, so that "off" has something to hide.
    platform::HeadlessWindow overlay(platform::WindowConfig{.label = "overlay", .visible = true},
                                     platform::Monitor{{0, 0}, {1920, 1080}, 1.0});
    std::vector<std::string> placed;
    // Stands in for the placement routine: it records the position and checks that it was handed
    // this very window, not a copy.
    auto r = overlay_position_set(s, c.position, &overlay, [&](platform::Window& w, std::string_view pos) {
      EXPECT_EQ(&w, &overlay);
      // Stored as a string of its own, since the view need not stay valid after the call.
      placed.emplace_back(pos);
    });
    ASSERT_TRUE(r) << c.position;
    // Read in its stored form and not through the getter, which would hide a mistake: a stored
    // "Top" also comes out of the getter as "bottom".
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string("settings.overlayPosition"), c.stored) << c.position;
    std::vector<std::string> ops;
    // Takes over every request, whatever its kind, so a "show" would make the comparison below
    // fail.
    for (const auto& req : overlay.requests()) ops.push_back(req.op);
    EXPECT_EQ(ops, c.window_ops) << c.position;
    EXPECT_EQ(placed, c.placed) << c.position;
  }
}

TEST(SettingsCommands, OverlayPositionSetLeavesTheWindowAloneWhenTheSaveFails) {
  TempFolder t;
  // A file stands where the settings folder has to be created, so even the first save fails.
  write_text(t.root() / "config", "not a folder");
  Settings s(t.config());
  platform::HeadlessWindow overlay(platform::WindowConfig{.label = "overlay"},
                                   platform::Monitor{{0, 0}, {1920, 1080}, 1.0});
  bool placed = false;
  // Covers both effects: "off" would hide the window and "top" would call the placement. Neither
  // may happen before the value is saved, or the screen would disagree with the stored setting.
  for (const char* pos : {"off", "top"}) {
    auto r = overlay_position_set(s, pos, &overlay, [&](platform::Window&, std::string_view) { placed = true; });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("store: "));
  }
  // Checked after both calls, so one request from either of them is enough to fail.
  EXPECT_TRUE(overlay.requests().empty());
  EXPECT_FALSE(placed);
}

}  // namespace
}  // namespace nuvek::settings
