// What a device listing shows on the terminal. The sound libraries under PortAudio complain about every card
// and every sound server that is not there; those complaints belong in the log at debug level on their own
// target, never straight on standard error between the program's lines.
#include "platform/shell.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// A line the program's logger wrote: time stamp, level, target, message.
bool is_log_line(const std::string& line) {
  static const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) [A-Za-z0-9_:-]+: .*)");
  return std::regex_match(line, shape);
}

// Both libraries complain on any machine: ALSA about a device of the user's own configuration whose plug-in is
// missing, JACK because no server runs under this name.
std::map<std::string, std::optional<std::string>> complaining_env(const test::TempDir& dir, const std::string& filter) {
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  std::ofstream(home / ".asoundrc") << "pcm.nuvek_broken {\n"
                                       "  type nuvek_no_such_plugin\n"
                                       "  hint { show on description \"A device whose plug-in is missing\" }\n"
                                       "}\n";
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
          {"XDG_DATA_HOME", (dir.path() / "data").string()},
          {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
          {"JACK_DEFAULT_SERVER", "nuvek-test-no-such-server-" + std::to_string(::getpid())},
          {"NUVEK_VIRTUAL_MIC", std::nullopt},
          {"NUVEK_LOG", filter},
          {"NO_COLOR", "1"}};
}

TEST(AudioLibraryMessages, ADeviceListingKeepsThemOffTheTerminalAndInTheDebugLog) {
  struct Case {
    const char* filter;
    bool backend_lines;
  } cases[] = {
      {"info", false},
      {"info,nuvek_core::audio::backend=debug", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    test::TempDir dir;
    test::Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, complaining_env(dir, c.filter), true);
    p.write_stdin(R"({"id":1,"cmd":"audio_list_devices"})"
                  "\n");
    auto reply = p.wait_for_text(R"("id":1)", test::kProcessWait);
    ASSERT_TRUE(reply) << p.all_stdout();
    EXPECT_TRUE(Json::parse(*reply).contains("ok")) << *reply;
    p.close_stdin();
    ASSERT_EQ(p.wait_exit(test::kProcessWait), 0);

    std::string log;
    for (const auto& line : p.stderr_lines()) {
      EXPECT_TRUE(is_log_line(line)) << "not a line of the program's log on standard error: " << line;
      log += line + "\n";
    }
    // Standard output carries the command bridge's protocol: nothing else may land there.
    for (const auto& line : p.stdout_lines())
      EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << "not a JSON line: " << line;

    const bool alsa = log.find(" DEBUG nuvek_core::audio::backend: ALSA lib ") != std::string::npos &&
                      log.find("nuvek_no_such_plugin") != std::string::npos;
    const bool jack = log.find(" DEBUG nuvek_core::audio::backend: JACK: ") != std::string::npos &&
                      log.find("jack server is not running") != std::string::npos;
    EXPECT_EQ(alsa, c.backend_lines) << log;
    EXPECT_EQ(jack, c.backend_lines) << log;
    if (!c.backend_lines) {
      EXPECT_EQ(log.find("nuvek_core::audio::backend"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace nuvek::app
