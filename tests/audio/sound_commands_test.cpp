// The four sound and ducking commands through the command table: in process over a dispatcher with the settings
// store registered, and through the nuvek-ipc bridge as a process.
#include "audio/sound_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "ipc/shell_fixture.hpp"
#include "settings/settings.hpp"
#include "support/process.hpp"

namespace nuvek::audio {
namespace {

using namespace std::chrono_literals;
using ipc::Json;
using ::testing::StartsWith;

// Throws when the text is not valid JSON, so a typo in a case literal ends the test here instead
// of passing for a refusal by the command.
Json object(std::string_view text) { return Json::parse(text); }

// Gives each test its own folder, settings store and running shell. The test and the shell share
// one store, so a test can call a command and then ask settings_ directly where its file would be.
class SoundCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards tmpl holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvek-sound-cmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The store gets a subfolder rather than root_ itself, which lets a test move that folder
    // aside and put something else in its place.
    settings_ = std::make_shared<settings::Settings>(root_ / "config");
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()),
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}),
        [this](const platform::AppHandle& app) { app.manage(settings_); });
  }
  void TearDown() override {
    // The shell goes before the folder, so the files are not deleted under a shell that still
    // exists. TearDown also runs when SetUp stopped at mkdtemp: shell_ is then null and the reset
    // does nothing.
    shell_.reset();
    std::error_code ec;
    // The overload with an error code keeps a failed cleanup from throwing out of TearDown; the
    // code is ignored.
    std::filesystem::remove_all(root_, ec);
  }

  // Arguments default to an empty object, so the two getters can be called by name alone.
  ipc::CommandResult call(std::string command, Json args = Json::object()) {
    return shell_->call(std::move(command), std::move(args));
  }

  std::filesystem::path root_;
  std::shared_ptr<settings::Settings> settings_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
};

TEST_F(SoundCommands, SoundSettingsRoundTripThroughTheTable) {
  auto fresh = call("sound_settings_get");
  ASSERT_TRUE(fresh) << fresh.error().dump();
  // Comparing the dumped text pins the order of the members and the spelling of the numbers, not
  // just the values.
  EXPECT_EQ(fresh->dump(), R"({"enabled":false,"theme":"subtle","volume":0.5})");

  auto set = call("sound_settings_set", object(R"({"value":{"enabled":true,"theme":"classic","volume":0.8}})"));
  ASSERT_TRUE(set) << set.error().dump();
  // A successful set answers JSON null.
  EXPECT_TRUE(set->is_null());
  auto got = call("sound_settings_get");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"enabled":true,"theme":"classic","volume":0.8})");
}

TEST_F(SoundCommands, ABadSoundSettingsArgumentIsRefusedBeforeAnythingIsStored) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "command sound_settings_set missing required key value"},
      {R"({"value":{"enabled":true,"theme":"classic"}})", "missing field `volume`"},
      {R"({"value":"classic"})", R"(invalid type: string "classic", expected struct SoundSettings)"},
      {R"({"value":{"enabled":1,"theme":"classic","volume":0.8}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"value":{"enabled":true,"theme":"classic","volume":"max"}})", R"(invalid type: string "max", expected f64)"},
      // A member of the wrong type is named before a missing one.
      {R"({"value":{"volume":"x","enabled":1}})", R"(invalid type: string "x", expected f64)"},
      {R"({"value":[true,"classic"]})", "invalid length 2, expected struct SoundSettings with 3 elements"},
  };
  // The seven cases share the prefix that names the argument and the command; the table holds just
  // the part that differs. The error is a plain JSON string, so it compares directly with the
  // assembled text.
  for (const auto& [args, message] : cases) {
    auto r = call("sound_settings_set", object(args));
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), "invalid args `value` for command `sound_settings_set`: " + std::string(message));
  }
  // Checked once after all the cases: the folder started out fresh, so a single refused call that
  // still saved something would have left the file behind.
  EXPECT_FALSE(std::filesystem::exists(settings_->file()));
}

TEST_F(SoundCommands, DuckAudioRoundTripAndFailures) {
  auto fresh = call("duck_audio_get");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, Json(false));
  ASSERT_TRUE(call("duck_audio_set", object(R"({"enabled":true})")));
  EXPECT_EQ(*call("duck_audio_get"), Json(true));

  // Refused while the arguments are read, so the message has the "invalid args" form and the
  // stored true is not touched.
  auto bad = call("duck_audio_set", object(R"({"enabled":"yes"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            R"(invalid args `enabled` for command `duck_audio_set`: invalid type: string "yes", expected a boolean)");

  // A save that fails answers the body's own text, without the "store: " prefix.
  std::filesystem::rename(root_ / "config", root_ / "moved");
  // With a regular file at the folder's path, the store can no longer create or replace its file
  // there, so the next two calls pass their argument checks and fail at the save.
  std::ofstream(root_ / "config") << "not a folder";
  auto failed = call("duck_audio_set", object(R"({"enabled":false})"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().get<std::string>(), StartsWith("duck_audio_set(false) failed: "));
  // The integer 1 is accepted where an f64 is expected, so this call too gets as far as saving.
  // Its error keeps the "store: " prefix that the ducking command leaves out.
  auto failed_sound = call("sound_settings_set", object(R"({"value":{"enabled":true,"theme":"x","volume":1}})"));
  ASSERT_FALSE(failed_sound);
  EXPECT_THAT(failed_sound.error().get<std::string>(), StartsWith("store: "));
}

TEST(SoundCommandsDescription, SoundSettingsIsDescribedWithItsFieldsInOrder) {
  boundary::TypeCatalogue catalogue;
  auto ref = boundary::describe<audio::SoundSettings>(catalogue);
  ASSERT_TRUE(ref.is_reference());
  // Describing the type returns a reference and puts the definition in the catalogue, under the
  // module path and the name joined by "::".
  const auto* entry = catalogue.find("nuvek_core::ipc::sound_settings::SoundSettings");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "SoundSettings");
  EXPECT_EQ(entry->module_path, "nuvek_core::ipc::sound_settings");
  EXPECT_TRUE(entry->documentation.empty());
  ASSERT_TRUE(entry->definition);
  const auto& record = std::get<boundary::TypeDescription::Record>((*entry->definition)->kind);
  std::vector<std::string> names;
  for (const auto& [name, field] : record.fields.named) names.push_back(name);
  // Compared as a sequence, so moving a field fails the test; the indexes 0 and 2 below rely on
  // the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"enabled", "theme", "volume"}));
  EXPECT_EQ(*record.fields.named[0].second.type, boundary::primitive(boundary::PrimitiveKind::Bool));
  EXPECT_EQ(*record.fields.named[2].second.type, boundary::primitive(boundary::PrimitiveKind::F64));
}

// Through the bridge, as the page reaches them: bound, checking their arguments, and stored in the data folder's
// settings file.
TEST(SoundCommandsBridge, TheFourCommandsAnswerThroughNuvekIpc) {
  nuvek::test::TempDir dir;
  // Points the XDG folders into the temporary directory, so the process does not read or write
  // those of the user running the tests.
  std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                                                           {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                                                           {"XDG_RUNTIME_DIR", (dir.path() / "xdg-run").string()},
                                                           {"NO_COLOR", "1"}};
  const auto data = dir.path() / "d";
  nuvek::test::Process p(NUVEK_IPC_BIN, {"--data-dir", data.string()}, env, true);
  // All eight requests are written up front, one per line. Requests 3 and 4 must be refused, 5 and
  // 6 store values, and 7 and 8 read them back, so the expected replies hold only if the later
  // requests see the effect of the earlier ones.
  p.write_stdin(
      R"({"id":1,"cmd":"sound_settings_get"})"
      "\n"
      R"({"id":2,"cmd":"duck_audio_get"})"
      "\n"
      R"({"id":3,"cmd":"sound_settings_set","args":{"value":{"enabled":true,"theme":"classic"}}})"
      "\n"
      R"({"id":4,"cmd":"duck_audio_set","args":{"enabled":"yes"}})"
      "\n"
      R"({"id":5,"cmd":"sound_settings_set","args":{"value":{"enabled":true,"theme":"classic","volume":0.8}}})"
      "\n"
      R"({"id":6,"cmd":"duck_audio_set","args":{"enabled":true}})"
      "\n"
      R"({"id":7,"cmd":"sound_settings_get"})"
      "\n"
      R"({"id":8,"cmd":"duck_audio_get"})"
      "\n");
  // End of input is what lets the bridge finish; the wait below expects exit code 0.
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(nuvek::test::kProcessWait), 0) << p.all_stdout();
  std::map<int, Json> replies;
  for (const auto& line : p.stdout_lines()) {
    Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    // Replies are keyed by id, so their order on stdout does not matter, and lines without an id
    // are skipped.
    if (j.contains("id")) replies[j["id"].get<int>()] = j;
  }
  // Has to stop the test on a mismatch: operator[] on the map would otherwise insert a null reply
  // for a missing id.
  ASSERT_EQ(replies.size(), 8u) << p.all_stdout();

  EXPECT_EQ(replies[1]["ok"].dump(), R"({"enabled":false,"theme":"subtle","volume":0.5})");
  EXPECT_EQ(replies[2]["ok"], Json(false));
  EXPECT_EQ(replies[3]["error"], "invalid args `value` for command `sound_settings_set`: missing field `volume`");
  EXPECT_EQ(replies[4]["error"],
            R"(invalid args `enabled` for command `duck_audio_set`: invalid type: string "yes", expected a boolean)");
  // Checks that "ok" is present first, because reading an absent member through operator[] would
  // give null as well and look like success.
  EXPECT_TRUE(replies[5].contains("ok") && replies[5]["ok"].is_null()) << replies[5].dump();
  EXPECT_TRUE(replies[6].contains("ok") && replies[6]["ok"].is_null()) << replies[6].dump();
  EXPECT_EQ(replies[7]["ok"].dump(), R"({"enabled":true,"theme":"classic","volume":0.8})");
  EXPECT_EQ(replies[8]["ok"], Json(true));

  // Read after the process has exited, so this shows what reached the disk rather than what the
  // bridge remembered.
  std::ifstream in(data / "config" / "nuvek.store.json");
  Json stored = Json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["settings.soundFeedbackEnabled"], Json(true));
  EXPECT_EQ(stored["settings.soundTheme"], Json("classic"));
  EXPECT_EQ(stored["settings.soundVolume"], Json(0.8));
  EXPECT_EQ(stored["settings.duckAudioEnabled"], Json(true));
}

}  // namespace
}  // namespace nuvek::audio
