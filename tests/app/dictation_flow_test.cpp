// One dictation driven from outside, as a user and the front-end drive it: through the engine commands and
// through the global hotkey's socket, with a spoken recording as the microphone.
#include "platform/shell.hpp"
#include "support/hotkey_socket.hpp"
#include "support/microphone_levels.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

namespace nuvek::app {
namespace {

using platform::Json;

// A short spoken sentence at 48 kHz stereo, as a microphone would deliver it.
std::filesystem::path spoken_wav(const test::TempDir& dir) {
  auto speech = dir.path() / "speech.wav", mic = dir.path() / "mic.wav";
  std::string cmd = "espeak-ng -w " + speech.string() + " 'hello world, this is a dictation test' && sox " +
                    speech.string() + " -r 48000 -c 2 " + mic.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return mic;
}

// Two seconds of silence in the same form: the voice-activity gate finds no speech in it.
std::filesystem::path silent_wav(const test::TempDir& dir) {
  auto mic = dir.path() / "silence.wav";
  EXPECT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + mic.string() + " trim 0 2").c_str()), 0);
  return mic;
}

std::map<std::string, std::optional<std::string>> bridge_env(const std::filesystem::path& mic) {
  return {{"NUVEK_VIRTUAL_MIC", mic.string()}, {"NO_COLOR", "1"}, {"NUVEK_LOG", "info"}};
}

// The engine's state and outcome events in the order they were printed.
std::vector<Json> engine_events(const test::Process& p) {
  std::vector<Json> out;
  for (const auto& line : p.stdout_lines()) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() &&
        (j.value("event", "") == "engine-state-event" || j.value("event", "") == "dictation-outcome-event"))
      out.push_back(j);
  }
  return out;
}

bool printed_event(test::Process& p, const std::string& needle, std::chrono::milliseconds limit) {
  return p.wait_for_text(needle, limit).has_value();
}

TEST(DictationFlow, EngineCommandsRunOneAttemptWithItsOutcomeBeforeIdle) {
  test::TempDir dir;
  auto mic = spoken_wav(dir);
  test::Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, bridge_env(mic), true);
  p.write_stdin(R"({"id":1,"cmd":"engine_start"})"
                "\n");
  ASSERT_TRUE(printed_event(p, R"("state":"recording")", test::kProcessWait)) << p.all_stdout();
  // Levels are emitted while recording; the stop waits until they show the whole sentence heard.
  EXPECT_TRUE(test::wait_microphone_played_through(p, 0, test::kProcessWait)) << p.all_stdout();
  p.write_stdin(R"({"id":2,"cmd":"engine_stop"})"
                "\n");
  ASSERT_TRUE(printed_event(p, R"("state":"idle")", test::kProcessWait)) << p.all_stdout();
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(test::kProcessWait), 0);

  auto events = engine_events(p);
  std::vector<std::string> order;
  for (const auto& e : events)
    order.push_back(e["event"] == "engine-state-event" ? e["payload"]["state"].get<std::string>() : "outcome");
  EXPECT_EQ(order, (std::vector<std::string>{"recording", "processing", "outcome", "idle"})) << p.all_stdout();
  // Nobody is signed in here, so the cloud recogniser refuses: the attempt ends with that error and the engine
  // returns to idle with its message.
  auto outcome = events.at(2)["payload"];
  EXPECT_EQ(outcome["kind"], "error");
  EXPECT_EQ(outcome["stage"], "stt");
  EXPECT_EQ(outcome["message"], "stt: server stt: auth failed: no session token");
  EXPECT_EQ(events.at(3)["payload"]["message"], outcome["message"]);
}

// A headless run has only its log: it tells how each attempt ended, once, after the attempt's record, with the
// reason when it failed.
TEST(DictationFlow, TheLogTellsEachOutcomeOnceAfterTheAttemptRecord) {
  struct Case {
    const char* name;
    std::filesystem::path (*mic)(const test::TempDir&);
    std::string outcome;  // the line's end, from the message on
  } cases[] = {
      // Nobody is signed in here: the cloud recogniser refuses.
      {"spoken", spoken_wav,
       R"(dictation_outcome kind=error stage=stt message="stt: server stt: auth failed: no session token")"},
      {"silent", silent_wav, "dictation_outcome kind=no_speech stage=vad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, bridge_env(c.mic(dir)), true);
    p.write_stdin(R"({"id":1,"cmd":"engine_start"})"
                  "\n");
    ASSERT_TRUE(printed_event(p, R"("state":"recording")", test::kProcessWait)) << p.all_stdout();
    ASSERT_TRUE(test::wait_microphone_played_through(p, 0, test::kProcessWait)) << p.all_stdout();
    p.write_stdin(R"({"id":2,"cmd":"engine_stop"})"
                  "\n");
    ASSERT_TRUE(printed_event(p, R"("state":"idle")", test::kProcessWait)) << p.all_stdout();
    p.close_stdin();
    ASSERT_EQ(p.wait_exit(test::kProcessWait), 0);

    std::vector<std::string> attempt_and_outcome;
    for (const auto& line : p.stderr_lines())
      if (line.find("dictation_attempt") != std::string::npos || line.find("dictation_outcome") != std::string::npos)
        attempt_and_outcome.push_back(line);
    ASSERT_EQ(attempt_and_outcome.size(), 2u) << testing::PrintToString(p.stderr_lines());
    EXPECT_NE(attempt_and_outcome[0].find(" INFO nuvek::dictation: dictation_attempt "), std::string::npos)
        << attempt_and_outcome[0];
    EXPECT_TRUE(attempt_and_outcome[1].ends_with(" INFO nuvek::dictation: " + c.outcome)) << attempt_and_outcome[1];
  }
}

TEST(DictationFlow, DoubleTapOfTheDefaultHotkeyStartsAndStopsTheRecording) {
  test::TempDir dir;
  auto mic = spoken_wav(dir);
  auto data = dir.path() / "d";
  auto env = bridge_env(mic);
  env["NUVEK_LOG"] = "info,nuvek_core::shell=debug";  // the headless shell logs its window requests
  test::Process p(NUVEK_IPC_BIN, {"--data-dir", data.string()}, env, true);
  ASSERT_TRUE(p.wait_for_text("Nuvek ready", test::kProcessWait, true));
  test::HotkeySocket keys(data / "run" / "hotkey.sock");
  keys.key("LeftShift", true);  // an unrelated key passes without effect
  keys.key("LeftShift", false);
  keys.double_tap("RightControl");
  ASSERT_TRUE(printed_event(p, R"("state":"recording")", test::kProcessWait)) << p.all_stdout();
  EXPECT_TRUE(p.wait_for_text("window overlay show", test::kProcessWait, true)) << "the overlay follows the engine";
  ASSERT_TRUE(test::wait_microphone_played_through(p, 0, test::kProcessWait)) << p.all_stdout();
  keys.double_tap("RightControl");
  EXPECT_TRUE(printed_event(p, R"("state":"processing")", test::kProcessWait)) << p.all_stdout();
  EXPECT_TRUE(printed_event(p, R"("state":"idle")", test::kProcessWait)) << p.all_stdout();
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
}

}  // namespace
}  // namespace nuvek::app
