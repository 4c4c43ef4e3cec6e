// The bodies of sound_settings_get/set and duck_audio_get/set over a real settings store in a fresh folder.
#include "audio/duck.hpp"
#include "settings/stored_form_internal.hpp"
#include "audio/sound_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.hpp"
#include "settings/save_stages.hpp"

namespace nuvek::audio {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Owns a temporary root and removes it at the end. The store's folder lies one level below and is
// not created by the constructor, so a test starts without a store file unless it calls write()
// first.
class TempStore {
 public:
  TempStore() {
    std::string tmpl = (fs::temp_directory_path() / "nuvek-sound-XXXXXX").string();
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempStore() {
    std::error_code ec;
    // An exception leaving a destructor would end the whole test program, so errors go into ec and
    // are dropped.
    fs::remove_all(root_, ec);
  }
  fs::path folder() const { return root_ / "config"; }
  fs::path file() const { return folder() / "nuvek.store.json"; }

  // Puts a store file in place before a Settings is opened on the folder. The stream is a
  // temporary, closed at the end of its statement, so the text is in the file when this returns.
  void write(const std::string& text) const {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Throws if the file is missing or holds no valid JSON, since a missing file reads as empty
  // text.
  json read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }
  // Every later save fails: a file stands where the folder should be.
  void break_saves() const {
    // A fresh store may not have made its folder yet, and renaming a missing folder would throw.
    if (fs::exists(folder())) fs::rename(folder(), root_ / "moved");
    std::ofstream(folder()) << "not a folder";
  }

 private:
  fs::path root_;
};

TEST(SoundSettingsCommands, AFreshInstallationGivesTheDefaultsInFieldOrder) {
  TempStore t;
  settings::Settings s(t.folder());
  const SoundSettings got = sound_settings_get(s);
  EXPECT_EQ(got, (SoundSettings{false, "subtle", 0.5}));
  EXPECT_EQ(to_json(got).dump(), R"({"enabled":false,"theme":"subtle","volume":0.5})");
  EXPECT_FALSE(fs::exists(t.file())) << "getting writes nothing";
}

TEST(SoundSettingsCommands, WhatIsSetIsWhatIsGot) {
  const SoundSettings cases[] = {
      {true, "classic", 0.8},
      {false, "", 0.0},        // an empty theme stays empty
      {true, "Classic", 1.7},  // neither the theme checked nor the volume clamped when stored
      {true, "subtle", -0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json(c).dump());
    TempStore t;
    {
      // The inner scope destroys this store before the next one opens, so the values compared
      // below must have come through the file.
      settings::Settings s(t.folder());
      ASSERT_TRUE(sound_settings_set(s, c));
    }
    settings::Settings reopened(t.folder());
    EXPECT_EQ(sound_settings_get(reopened), c);
    // Compares the whole file, so a key beyond these three would fail the test as well. For the
    // third case it must hold "Classic" and 1.7 unchanged.
    EXPECT_EQ(t.read(), (json{{"settings.soundFeedbackEnabled", c.enabled},
                              {"settings.soundTheme", c.theme},
                              {"settings.soundVolume", c.volume}}));
  }
}

TEST(SoundSettingsCommands, StoredValuesOfAnotherTypeGiveTheirDefaults) {
  TempStore t;
  // All four values have the wrong type, and each falls back to its own default instead of making
  // the read fail. The file is written before the store is opened.
  t.write(R"({"settings.soundFeedbackEnabled": "true", "settings.soundTheme": 3, "settings.soundVolume": "0.9",
              "settings.duckAudioEnabled": "true"})");
  settings::Settings s(t.folder());
  EXPECT_EQ(sound_settings_get(s), (SoundSettings{false, "subtle", 0.5}));
  EXPECT_FALSE(duck_audio_get(s)) << "a string is not a boolean";
}

TEST(SoundSettingsCommands, AFailedSaveAnswersStoreAndTheError) {
  TempStore t;
  settings::Settings s(t.folder());
  t.break_saves();
  // Provokes the same failure directly on the store to learn its error text, which the test can
  // then expect without spelling out a message that depends on the system.
  auto direct = ::nuvek::settings::detail::stored(s).set_bool("settings.soundFeedbackEnabled", true);
  ASSERT_FALSE(direct);
  auto r = sound_settings_set(s, {true, "classic", 0.8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "store: " + direct.error());
  // A value whose save failed is not kept in memory either: the same store object still answers
  // the defaults.
  EXPECT_EQ(sound_settings_get(s), (SoundSettings{false, "subtle", 0.5}));
}

// Makes the n-th save from now fail once it has written its temporary file: a folder takes the store's place,
// so the final rename cannot happen.
class FailNthSave {
 public:
  // The target and the counter are static members, which the hook reads without capturing
  // anything, so two of these objects must not be alive at once.
  FailNthSave(const TempStore& t, int n) {
    target_ = t.file();
    remaining_ = n;
    settings::detail::save_stage_hook = [](settings::detail::SaveStage stage) {
      // The counter goes down only at the Flushed stage, because the left side of the || returns
      // first for other stages. With n = 2 the first save leaves 1 and passes, the second reaches
      // 0 and is broken, and later ones go negative and pass this check.
      if (stage != settings::detail::SaveStage::Flushed || --remaining_ != 0) return;
      // The file has to go first, since a directory cannot be created at a path where a file
      // exists; a file cannot then be renamed over the directory.
      fs::remove(target_);
      fs::create_directory(target_);
    };
  }
  // The hook is global, so it must be cleared or it would act on saves in later tests.
  ~FailNthSave() { settings::detail::save_stage_hook = nullptr; }

 private:
  static inline fs::path target_;
  static inline int remaining_ = 0;
};

TEST(SoundSettingsCommands, TheFirstFailedWriteEndsTheCommandAndEarlierKeysKeepTheirNewValues) {
  // The command saves its three keys one by one: enabled, theme, volume. With failing = 2, enabled
  // is stored as true, the theme's save fails and volume is not tried, which leaves true, "subtle"
  // and 0.5.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    TempStore t;
    settings::Settings s(t.folder());
    ASSERT_TRUE(
        ::nuvek::settings::detail::stored(s).set_string("settings.language", "de"));  // so that the store file exists
    {
      FailNthSave fail(t, failing);
      auto r = sound_settings_set(s, {true, "classic", 0.8});
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith("store: "));
    }
    // A folder now stands in place of the store file, so these values cannot come from that file;
    // they show what the open store still holds.
    const SoundSettings got = sound_settings_get(s);
    EXPECT_EQ(got.enabled, failing > 1);
    EXPECT_EQ(got.theme, failing > 2 ? "classic" : "subtle");
    EXPECT_EQ(got.volume, 0.5) << "the last key is never reached or fails";
  }
}

// Either value is set and error is empty, or value is nullopt and error is the full message
// expected.
struct ParseCase {
  const char* raw;
  std::optional<SoundSettings> value;
  const char* error;
};

TEST(SoundSettingsJson, ReadingNeedsEveryFieldRefusesRepeatsAndNamesTheExpectedType) {
  const ParseCase cases[] = {
      {R"({"enabled":true,"theme":"classic","volume":0.8})", SoundSettings{true, "classic", 0.8}, ""},
      {R"({"volume":1,"theme":"x","enabled":false})", SoundSettings{false, "x", 1.0}, ""},
      {R"({"enabled":true,"theme":"classic","volume":0.8,"extra":[1,2],"more":{"a":1,"a":2}})",
       SoundSettings{true, "classic", 0.8}, ""},
      {R"({"enabled":true,"theme":"classic","volume":0.8,"extra":1,"extra":2})", SoundSettings{true, "classic", 0.8},
       ""},
      {R"({"enabled":true,"theme":"classic"})", std::nullopt, "missing field `volume`"},
      {R"({"theme":"classic","volume":0.8})", std::nullopt, "missing field `enabled`"},
      {R"({})", std::nullopt, "missing field `enabled`"},
      {R"({"enabled":true,"theme":"classic","volume":0.8,"enabled":false})", std::nullopt, "duplicate field `enabled`"},
      {R"({"enabled":true,"volume":0.1,"theme":"a","volume":0.8})", std::nullopt, "duplicate field `volume`"},
      {R"([true,"classic",0.8])", SoundSettings{true, "classic", 0.8}, ""},
      {R"([true,"classic"])", std::nullopt, "invalid length 2, expected struct SoundSettings with 3 elements"},
      {R"("classic")", std::nullopt, R"(invalid type: string "classic", expected struct SoundSettings)"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SoundSettings"},
      {R"({"enabled":"yes","theme":"classic","volume":0.8})", std::nullopt,
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"enabled":true,"theme":7,"volume":0.8})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"enabled":true,"theme":"classic","volume":"loud"})", std::nullopt,
       R"(invalid type: string "loud", expected f64)"},
      {R"({"enabled":true,"theme":"classic","volume":null})", std::nullopt, "invalid type: null, expected f64"},
      {R"({"volume":"x","enabled":1})", std::nullopt, R"(invalid type: string "x", expected f64)"},
      {R"({"enabled":true,)", std::nullopt, "invalid JSON at byte 16"},
      {R"({"enabled":tru})", std::nullopt, "invalid JSON at byte 14"},
      // Well-formed, but beyond every number type: refused like any other text that is not a record.
      {R"({"enabled":true,"theme":"classic","volume":1e400})", std::nullopt, "invalid JSON: number out of range"},
  };
  // Members are checked in the order they arrive, and a missing field is reported only after that:
  // {"volume":"x","enabled":1} complains about volume, not about enabled or the absent theme.
  // Unknown members are ignored, even repeated ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parse_sound_settings(c.raw);
    if (c.value) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      // Byte positions count from 0. In {"enabled":tru} the closing brace that breaks the literal
      // is at 14; {"enabled":true, is 16 bytes long, so 16 is the end of the text.
      EXPECT_EQ(got.error(), c.error);
    }
    // The same from a value the dispatcher has parsed already (keeping the members' order), where a repeat can no
    // longer be seen.
    auto parsed = nlohmann::ordered_json::parse(c.raw, nullptr, /*allow_exceptions=*/false);
    // Skips text that did not parse, 1e400 included, because there is no value to hand over, and
    // the repeated fields, which the parsed object has already merged into one.
    if (parsed.is_discarded() || std::string_view(c.error).starts_with("duplicate")) continue;
    auto from_value = sound_settings_from_json(parsed);
    EXPECT_EQ(from_value.has_value(), c.value.has_value());
    if (!from_value) {
      // Both ways of reading must give the same message, so the wording does not depend on whether
      // the caller had text or a parsed value.
      EXPECT_EQ(from_value.error(), c.error);
    }
  }
}

TEST(DuckAudioCommands, GetsFalseUntilSetAndSetsWhatItIsGiven) {
  TempStore t;
  settings::Settings s(t.folder());
  EXPECT_FALSE(duck_audio_get(s));
  ASSERT_TRUE(duck_audio_set(s, true));
  EXPECT_TRUE(duck_audio_get(s));
  // Setting the flag writes its own key and none of the sound keys.
  EXPECT_EQ(t.read(), (json{{"settings.duckAudioEnabled", true}}));
  ASSERT_TRUE(duck_audio_set(s, false));
  EXPECT_FALSE(duck_audio_get(s));
}

TEST(DuckAudioCommands, AFailedSaveIsWarnedAndAnsweredWithoutTheStorePrefix) {
  // Both values are tried because the message spells out the one that was asked for.
  for (bool enabled : {true, false}) {
    TempStore t;
    settings::Settings s(t.folder());
    t.break_saves();
    auto direct = ::nuvek::settings::detail::stored(s).set_bool("settings.duckAudioEnabled", enabled);
    ASSERT_FALSE(direct);
    // Starts after the direct write above, so the capture holds what the command itself logs;
    // ElementsAre then demands exactly one line.
    test::LogCapture log(log::Level::Warn);
    auto r = duck_audio_set(s, enabled);
    ASSERT_FALSE(r);
    const std::string expected =
        std::string("duck_audio_set(") + (enabled ? "true" : "false") + ") failed: " + direct.error();
    EXPECT_EQ(r.error(), expected);
    EXPECT_THAT(log.lines(), ElementsAre("WARN nuvek_core::ipc::duck_audio: " + expected));
    // Holds for both rounds: after a failed set to true the flag still reads as its default,
    // false.
    EXPECT_FALSE(duck_audio_get(s));
  }
}

}  // namespace
}  // namespace nuvek::audio
