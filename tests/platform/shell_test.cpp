/*
 * Runs the headless shell, its windows, reply text, single-instance hand-over, link opener and
 * private directories through their public calls. The shell tests register callbacks on a
 * ShellBuilder and then call run, which blocks its thread until app.exit supplies the return code,
 * setup fails or the launch is handed to another instance. Results travel out through variables
 * and promises captured by reference, so these must outlive run. Each shell test derives its paths
 * from its own TempDir; two shells meet only when they are given the same one.
 */
#include "platform/headless/shell.hpp"
#include "platform/plugins.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace nuvek::platform {
namespace {

using namespace std::chrono_literals;

AppConfig two_windows() {
  AppConfig c;
  c.identifier = "test.nuvek";
  WindowConfig main{.label = "main", .page = "index.html", .title = "Nuvek", .width = 1100, .height = 720};
  WindowConfig overlay{.label = "overlay",
                       .page = "overlay.html",
                       .title = "Nuvek Overlay",
                       .width = 200,
                       .height = 54,
                       .visible = false,
                       .focus = false};
  c.windows = {main, overlay};
  return c;
}

// Two builders given the same directory get the same paths, which is how the single-instance test
// makes its launches find each other. Signal handling is off because run is called inside the test
// process, once on a second thread.
HeadlessOptions options_in(const test::TempDir& dir) {
  HeadlessOptions o;
  o.paths = AppPaths::under(dir.path());
  o.handle_signals = false;
  return o;
}

TEST(HeadlessShell, SetupRunsOnceOnTheLoopThenExitCodeIsReturned) {
  test::TempDir dir;
  ShellBuilder b(options_in(dir));
  int setup_runs = 0;
  std::thread::id setup_thread;
  // Services are looked up by type: setup finds this 7 as an int, a second int is refused, and a
  // double that was never managed gives null.
  b.manage(std::make_shared<int>(7));
  b.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    ++setup_runs;
    setup_thread = std::this_thread::get_id();
    EXPECT_EQ(*app.try_state<int>(), 7);
    EXPECT_FALSE(app.manage(std::make_shared<int>(8))) << "one service per type";
    EXPECT_EQ(app.try_state<double>(), nullptr);
    auto overlay = std::dynamic_pointer_cast<HeadlessWindow>(app.get_window("overlay"));
    EXPECT_FALSE(*overlay->is_visible());
    EXPECT_EQ(app.get_window("missing"), nullptr);
    // The task holds its own copy of app, since the reference passed to setup need not be valid
    // once setup has returned.
    app.run_on_main_thread([app] { app.exit(3); });
    return {};
  });
  auto r = b.run(two_windows());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(setup_runs, 1);
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
}

TEST(HeadlessShell, SetupErrorEndsTheLoopWithItsTextAndHidesWindows) {
  test::TempDir dir;
  ShellBuilder b(options_in(dir));
  // Held outside the callback so that the window can still be queried after run has ended.
  std::shared_ptr<HeadlessWindow> main;
  b.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    main = std::dynamic_pointer_cast<HeadlessWindow>(app.get_window("main"));
    // Nothing calls app.exit here, so the returned error alone has to end the loop; otherwise run
    // would never return.
    return std::unexpected("db open: disk full");
  });
  auto r = b.run(two_windows());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "db open: disk full");
  EXPECT_FALSE(*main->is_visible());
}

TEST(HeadlessShell, EventsReachEverySinkAndCommandsRunOnTheMainThread) {
  test::TempDir dir;
  ShellBuilder b(options_in(dir));
  std::vector<std::string> seen;
  std::thread::id handler_thread;
  // The sink has to be in place before the thread started by setup emits, or the event would be
  // missed.
  b.on_built([&](const AppHandle& app) {
    app.add_event_sink([&](std::string_view e, const Json& p) { seen.push_back(std::string(e) + p.dump()); });
  });
  b.invoke_handler([&](const AppHandle&, Invocation inv) {
    handler_thread = std::this_thread::get_id();
    inv.respond(Json(inv.command + ":" + inv.args.value("x", "")));
  });
  std::promise<std::expected<Json, Json>> reply;
  b.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    std::thread([app, &reply] {
      // The event goes out before the command whose reply ends the loop; in the other order the
      // loop could end before the sink had seen it.
      app.emit("engine-state-event", Json{{"state", "idle"}});
      // The reply is stored before exit is requested, so it is ready when run returns.
      app.invoke(Invocation{"greet", Json{{"x", "y"}}, "main", [&reply, app](std::expected<Json, Json> r) {
                              reply.set_value(std::move(r));
                              app.exit(0);
                            }});
    }).detach();
    return {};
  });
  auto r = b.run(two_windows());
  ASSERT_TRUE(r);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(reply.get_future().get().value(), Json("greet:y"));
  EXPECT_EQ(seen, std::vector<std::string>{"engine-state-event{\"state\":\"idle\"}"});
}

TEST(ReplyText, AReplyTheWriterRefusesBecomesItsErrorAndKeepsTheHead) {
  // Index 3 counts bytes within the offending string: "ok " and "no " each fill bytes 0 to 2, and
  // 0xFF follows. Nesting the string in an array leaves the index unchanged.
  const std::string unwritable = "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF";
  const Json id = Json{{"id", 7}};
  const struct {
    std::expected<Json, Json> result;
    Json head;
    std::string text;
  } cases[] = {
      {Json{{"a", "\u2713"}}, Json::object(), "{\"ok\":{\"a\":\"\u2713\"}}"},
      {std::unexpected(Json("no")), id, R"({"id":7,"error":"no"})"},
      {Json(std::string("ok \xff")), Json::object(), Json{{"error", unwritable}}.dump()},
      {Json::array({1, std::string("ok \xff")}), id, Json{{"id", 7}, {"error", unwritable}}.dump()},
      {std::unexpected(Json(std::string("no \xff"))), id, Json{{"id", 7}, {"error", unwritable}}.dump()},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.result, c.head), c.text);
}

TEST(HeadlessWindow, FocusOnlyWhenVisibleAndNotMinimised) {
  struct Case {
    bool visible, minimized, focused_after;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (auto c : cases) {
    // The window starts without focus, so focused() can become true only through set_focus, which
    // reports success even when the window is hidden or minimised.
    HeadlessWindow w(WindowConfig{.label = "main", .visible = c.visible, .focus = false}, Monitor{});
    w.set_minimized(c.minimized);
    ASSERT_TRUE(w.set_focus());
    EXPECT_EQ(w.focused(), c.focused_after) << c.visible << c.minimized;
  }
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  test::TempDir dir;
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  std::promise<void> ready;
  std::thread first([&] {
    ShellBuilder b(options_in(dir));
    b.plugin(std::make_unique<SingleInstancePlugin>(
        [&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
          got.set_value({std::move(args), std::move(cwd)});
          app.exit(0);
        },
        std::vector<std::string>{}));
    b.setup([&](const AppHandle&) -> std::expected<void, std::string> {
      ready.set_value();
      return {};
    });
    auto r = b.run(two_windows());
    EXPECT_TRUE(r && *r == 0);
  });
  // Without this wait the second launch could get there first and run its own setup as the primary
  // instance.
  ready.get_future().wait();

  ShellBuilder second(options_in(dir));
  bool second_setup_ran = false;
  // The callback is null because this launch sends its arguments and receives none. They are given
  // explicitly, so the test runner's own command line plays no part.
  second.plugin(std::make_unique<SingleInstancePlugin>(nullptr, std::vector<std::string>{"--flag", "x y"}));
  second.setup([&](const AppHandle&) -> std::expected<void, std::string> {
    second_setup_ran = true;
    return {};
  });
  auto r = second.run(two_windows());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_FALSE(second_setup_ran) << "the second instance ends before its setup";
  // Blocks until the first instance's callback has delivered the arguments; that callback then
  // exits its loop, which lets the join below finish.
  auto [args, cwd] = got.get_future().get();
  EXPECT_EQ(args, (std::vector<std::string>{"--flag", "x y"}));
  EXPECT_EQ(cwd, std::filesystem::current_path().string());
  first.join();

  struct stat st {};
  ASSERT_EQ(::stat(AppPaths::under(dir.path()).runtime_dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A click must ask for a new window through its target, ctrl or shift; alt or meta rules it out
// even when ctrl or shift is held, and so does button 1. Schemes match regardless of case, as
// "TEL:" shows.
TEST(Opener, InterceptsOnlyPrimaryClicksThatAskForANewWindowOnAllowedSchemes) {
  struct Case {
    LinkClick click;
    bool intercepted;
  } cases[] = {
      {{.url = "https://example.org", .targets_new_window = true}, true},
      {{.url = "http://example.org", .ctrl = true}, true},
      {{.url = "mailto:a@b.c", .shift = true}, true},
      {{.url = "TEL:+123", .targets_new_window = true}, true},
      {{.url = "https://example.org"}, false},
      {{.url = "https://example.org", .ctrl = true, .alt = true}, false},
      {{.url = "https://example.org", .shift = true, .meta = true}, false},
      {{.url = "https://example.org", .button = 1, .targets_new_window = true}, false},
      {{.url = "file:///etc/passwd", .targets_new_window = true}, false},
      {{.url = "javascript:alert(1)", .ctrl = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_intercepts(c.click), c.intercepted) << c.click.url;
  EXPECT_FALSE(OpenerPlugin::open_url("file:///etc/passwd"));
  EXPECT_FALSE(OpenerPlugin::open_path("/definitely/not/here"));
}

TEST(Paths, PrivateDirIsCreatedAndTightened) {
  test::TempDir dir;
  auto p = dir.path() / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(p));
  ::chmod(p.c_str(), 0755);
  // The directory now exists with mode 0755, so this call must tighten it back to 0700 rather than
  // merely accept it.
  ASSERT_TRUE(ensure_private_dir(p));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::path file = dir.path() / "f";
  { std::ofstream(file) << "x"; }
  // A regular file already at the path is a failure, not something to replace.
  EXPECT_FALSE(ensure_private_dir(file));
}

}  // namespace
}  // namespace nuvek::platform
