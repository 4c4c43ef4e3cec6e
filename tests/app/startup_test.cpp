/*
 * Tests start-up mostly from outside: the real program is launched with a private environment, its
 * output is awaited up to the ready line, and SIGTERM must then end it with code 0. The
 * expectations are about log lines, folders, colours and the behaviour of a second launch. The
 * remaining cases call start-up functions directly, in a death test's child process where failure
 * ends the process, or with a headless shell where the window can be inspected afterwards.
 */
#include "app/app.hpp"
#include "assets/assets.hpp"
#include "config/app_context.hpp"
#include "log/log.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

// The environment of a fresh user: private config, data and runtime folders.
std::map<std::string, std::optional<std::string>> fresh_env(
    const TempDir& dir, std::map<std::string, std::optional<std::string>> extra = {}) {
  // An empty optional stands for a variable that is unset, which differs from one set to an empty
  // string. NUVEK_LOG and NO_COLOR are listed so that the values of whoever runs the tests do not
  // leak in.
  std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
      {"NUVEK_LOG", std::nullopt},
      {"NO_COLOR", std::nullopt},
  };
  // Assignment through the index lets extra replace a default: {"NO_COLOR", "1"} overrides the
  // unset entry above, where insert would have kept it.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(Startup, LogsReadyWithTheVersionAndExitsZeroOnSigterm) {
  // Declared before the process, so the folder object is destroyed after the process object that
  // uses its paths.
  TempDir dir;
  Process p(NUVEK_BIN, {}, fresh_env(dir, {{"NO_COLOR", "1"}}));
  auto ready = p.wait_for_text("Nuvek ready", test::kProcessWait);
  ASSERT_TRUE(ready) << p.all_stdout();
  // The version is spelled out here, so this text has to change together with the version of the
  // build.
  EXPECT_NE(ready->find(" INFO nuvek_core: Nuvek ready version=3.0.0-dev.6"), std::string::npos) << *ready;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
}

// The ready line names the folders a user looks in, and the hotkey socket is in the runtime folder it names:
// without a usable XDG_RUNTIME_DIR (root over SSH, containers, CI) that is a private folder in the home folder.
TEST(Startup, ReadyLineNamesTheFoldersAndTheHotkeySocketIsInItsRuntimeFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> runtime_env;  // relative to the test's folder when it starts with "/"
    std::string runtime_dir;                 // relative to the test's folder
  } cases[] = {
      {"set", "/xdg-run", "xdg-run/nuvek"},
      {"unset", std::nullopt, "home/.cache/nuvek/run"},
      {"empty", "", "home/.cache/nuvek/run"},
      {"relative", "xdg-run", "home/.cache/nuvek/run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<std::string> runtime_env = c.runtime_env;
    // The leading slash must go before joining, because appending an absolute path replaces the
    // left side: "/xdg-run" becomes "xdg-run" and then a path inside the test's folder. The unset,
    // empty and relative values pass through untouched.
    if (runtime_env && runtime_env->starts_with("/")) runtime_env = (dir.path() / runtime_env->substr(1)).string();
    Process p(
        NUVEK_BIN, {},
        fresh_env(dir,
                  {{"NO_COLOR", "1"}, {"HOME", (dir.path() / "home").string()}, {"XDG_RUNTIME_DIR", runtime_env}}));
    auto ready = p.wait_for_text("Nuvek ready", test::kProcessWait);
    ASSERT_TRUE(ready) << p.all_stdout();
    const auto runtime_dir = dir.path() / c.runtime_dir;
    // Searched as one string, so the three fields must stand next to each other, in this order and
    // quoted as the log quotes them.
    EXPECT_NE(ready->find(" runtime_dir=" + log::debug_quoted(runtime_dir.string()) +
                          " data_dir=" + log::debug_quoted((dir.path() / "data" / "nuvek").string()) +
                          " config_dir=" + log::debug_quoted((dir.path() / "config" / "nuvek").string())),
              std::string::npos)
        << *ready;
    // Polls, since the test does not assume that the socket exists when the ready line appears.
    // The error-code overload makes a missing path count as false instead of throwing.
    EXPECT_TRUE(test::eventually([&] {
      std::error_code ec;
      return std::filesystem::is_socket(runtime_dir / "hotkey.sock", ec);
    })) << "no hotkey socket in "
        << runtime_dir;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
  }
}

// This build has no update key: the start-up check stops there and says so, rather than asking the feed's host.
TEST(Startup, UpdateCheckWithoutAKeySaysSoAndAsksNoHost) {
  ASSERT_TRUE(config::build_settings().update_pubkey.empty()) << "a build with a key: nothing to see here";
  TempDir dir;
  Process p(NUVEK_BIN, {}, fresh_env(dir, {{"NO_COLOR", "1"}}));
  ASSERT_TRUE(p.wait_for_text("Nuvek ready", test::kProcessWait)) << p.all_stdout();
  auto line = p.wait_for_text("updater: no update public key configured", test::kProcessWait);
  ASSERT_TRUE(line) << p.all_stdout();
  EXPECT_NE(line->find("WARN nuvek_core::updater"), std::string::npos) << *line;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
  // Searched after the exit, when the output is complete, so a late line cannot be missed.
  EXPECT_EQ(p.all_stdout().find("no update feed configured"), std::string::npos);
}

TEST(Startup, ColoursAndFilterFollowTheEnvironment) {
  // The rows pin the edge cases: an empty NO_COLOR leaves colours on, and a filter that does not
  // parse neither stops start-up nor turns on debug lines.
  struct Case {
    std::optional<std::string> no_color;
    std::optional<std::string> filter;
    bool escapes;
    bool debug_lines;
  } cases[] = {
      {"", std::nullopt, true, false},
      {"1", std::nullopt, false, false},
      {"1", "this is not a filter!", false, false},
      {"1", "debug", false, true},
      {std::nullopt, "nuvek_core=debug", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Process p(NUVEK_BIN, {}, fresh_env(dir, {{"NO_COLOR", c.no_color}, {"NUVEK_LOG", c.filter}}));
    ASSERT_TRUE(p.wait_for_text("Nuvek ready", test::kProcessWait)) << p.all_stdout();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(test::kProcessWait), 0);
    auto out = p.all_stdout();
    std::string label = c.no_color.value_or("(unset)") + " / " + c.filter.value_or("(unset)");
    // The ESC byte opens every ANSI colour sequence, so its presence anywhere in the output shows
    // that colours are on.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.escapes) << label << "\n" << out;
    EXPECT_EQ(out.find("DEBUG") != std::string::npos, c.debug_lines) << label << "\n" << out;
  }
}

TEST(Startup, SecondLaunchShowsAndFocusesTheFirstInstancesMainWindow) {
  TempDir dir;
  // Raises only the shell's target to debug, for the window lines awaited below. Both processes
  // get this same environment and so share their folders.
  auto env = fresh_env(dir, {{"NO_COLOR", "1"}, {"NUVEK_LOG", "info,nuvek_core::shell=debug"}});
  Process first(NUVEK_BIN, {}, env);
  ASSERT_TRUE(first.wait_for_text("Nuvek ready", test::kProcessWait)) << first.all_stdout();

  Process second(NUVEK_BIN, {"--ignored", "argument"}, env);
  EXPECT_EQ(second.wait_exit(test::kProcessWait), 0);
  // The process has already exited, so a very short wait is enough to look through what it wrote.
  EXPECT_FALSE(second.wait_for_text("Nuvek ready", 10ms)) << "the second process must not start up";

  EXPECT_TRUE(first.wait_for_text("window main show", test::kProcessWait)) << first.all_stdout();
  EXPECT_TRUE(first.wait_for_text("window main set_focus", test::kProcessWait)) << first.all_stdout();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(test::kProcessWait), 0);
}

TEST(StartupDeathTest, FailingConfigurationWritesOneLineAndExits101) {
  EXPECT_EXIT(build_config_on_thread([]() -> std::expected<platform::AppConfig, std::string> {
                return std::unexpected("version `x` is not a semantic version");
              }),
              testing::ExitedWithCode(101), "error while creating the application configuration");
}

// The packaged context's own failures end start-up the same way.
TEST(StartupDeathTest, ContextThatDoesNotParseEndsStartUpWith101) {
  struct Case {
    const char* name;
    void (*spoil)(config::BuildSettings&);
    const char* message;
  } cases[] = {
      {"version", [](config::BuildSettings& s) { s.version = "three"; }, "version `three` is not a semantic version"},
      {"development address", [](config::BuildSettings& s) { s.dev_url = "ftp://localhost/"; },
       "development address `ftp://localhost/` does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(build_config_on_thread([&] {
                  // A local copy, so spoiling it leaves the build's own settings unchanged.
                  auto s = config::build_settings();
                  c.spoil(s);
                  return config::app_context(s, assets::embedded_table());
                }),
                testing::ExitedWithCode(101), c.message);
  }
}

TEST(Startup, ConfigurationThreadHasAnEightMebibyteStack) {
  size_t stack = 0;
  auto config = build_config_on_thread([&]() -> std::expected<platform::AppConfig, std::string> {
    pthread_attr_t attr;
    // Reads the attributes of the thread running this callback, not of the test's thread. The call
    // may allocate inside attr, hence the destroy.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return platform::AppConfig{.identifier = "x"};
  });
  EXPECT_EQ(config.identifier, "x");
  // At least 8 * 1024 * 1024 = 8388608 bytes; a larger stack is accepted too.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Startup, FocusMainWindowIgnoresArgumentsAndAMissingWindow) {
  platform::HeadlessOptions o;
  TempDir dir;
  o.paths = platform::AppPaths::under(dir.path());
  o.handle_signals = false;
  for (bool with_main : {true, false}) {
    platform::ShellBuilder b(o);
    // Kept outside the callback so that the window can still be inspected once run has returned.
    // It stays null in the pass without a main window, where a successful run is all that is
    // checked.
    std::shared_ptr<platform::HeadlessWindow> main;
    b.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
      main = std::dynamic_pointer_cast<platform::HeadlessWindow>(app.get_window("main"));
      // Hidden first, so that being visible afterwards can only come from the call below.
      if (main) main->set_visible_for_test(false);
      focus_main_window(app, {"anything", "at all"}, "/nowhere");
      // Asks the shell to end, so that run returns to the test.
      app.exit(0);
      return {};
    });
    platform::AppConfig c;
    if (with_main) c.windows.push_back(platform::WindowConfig{.label = "main", .visible = false});
    ASSERT_TRUE(b.run(c));
    if (with_main) {
      EXPECT_TRUE(*main->is_visible());
      EXPECT_TRUE(main->focused());
    }
  }
}

}  // namespace
}  // namespace nuvek::app
