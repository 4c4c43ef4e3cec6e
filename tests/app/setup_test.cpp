/*
 * Checks what application start-up leaves behind: the overlay's backdrop, the shared services and
 * their order, and workflow telemetry in the log. The cases built on start_and_check run in a
 * death test's child process, where the ready callback inspects the live application and its
 * result becomes the exit code. The parent then compares that code and matches a pattern against
 * the child's stderr, so a distinct nonzero code tells which check failed. The last case launches
 * a separate program instead and reads its exit code and error lines.
 */
#include "app/app.hpp"
#include "app/setup_internal.hpp"
#include "api/api.hpp"
#include "local/local.hpp"
#include "db/db.hpp"
#include "db/events.hpp"
#include "engine/engine.hpp"
#include "platform/headless/shell.hpp"
#include "platform/typed_events.hpp"
#include "runtime/runtime.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"
#include "support/process.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <fstream>
#include <typeindex>

namespace nuvek::app {
namespace {}  // namespace
}  // namespace nuvek::app

namespace nuvek::app {
namespace {

std::string type_name(std::type_index t) {
  int status = 0;
  // The demangled name is a malloc'ed buffer, so it must be released with free and not delete. On
  // failure the pointer is null and the status nonzero, and the mangled name is returned in its
  // place.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 ? d.get() : t.name();
}

// Runs the whole start-up in this (forked) process with everything under `root`, hands the ready application to
// `check` on the main thread and exits with the code `check` returns.
[[noreturn]] void start_and_check(const std::filesystem::path& root,
                                  std::function<int(const platform::AppHandle&)> check,
                                  std::function<void(platform::AppConfig&)> adjust = {}) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvek-test-bus", 1);
  ::setenv("NO_COLOR", "1", 1);
  // Everything is set before run takes the options. The log must go to stderr because a death test
  // matches its pattern against that stream alone.
  RunOptions o;
  o.shell.paths = platform::AppPaths::under(root);
  o.shell.handle_signals = false;
  o.single_instance = false;
  o.log_to_stderr = true;
  o.adjust_config = std::move(adjust);
  // Captures the check by value, so the callback does not depend on this function's parameter.
  // _Exit skips destructors and exit handlers and need not flush stdio, hence the explicit fflush
  // of all streams first; otherwise buffered messages could be lost.
  o.on_ready = [check](const platform::AppHandle& app) {
    int code = check(app);
    std::fflush(nullptr);
    std::_Exit(code);
  };
  run(std::move(o));
  // Reached only when run returns without the ready callback having ended the process. No check in
  // these tests returns 3, so that code points at start-up itself.
  std::_Exit(3);
}

// The acrylic step carries its tint through the window interface; the headless window records both.
TEST(SetupDeathTest, TheOverlayGetsATintedAcrylicBackdrop) {
  test::TempDir dir;
  EXPECT_EXIT(
      start_and_check(dir.path(),
                      [](const platform::AppHandle& app) {
                        // The cast gives null both for a missing window and for one of another
                        // type, so 4 covers either case.
                        auto overlay = std::dynamic_pointer_cast<platform::HeadlessWindow>(app.get_window("overlay"));
                        if (!overlay) return 4;
                        const platform::Json expected = {
                            {"kind", "acrylic"}, {"tint", {{"red", 24}, {"green", 24}, {"blue", 28}, {"alpha", 140}}}};
                        // The first set_backdrop request decides: 0 when its detail equals the
                        // expected JSON, 6 when it differs. Falling out of the loop means no such
                        // request was recorded, which gives 5.
                        for (const auto& r : overlay->requests())
                          if (r.op == "set_backdrop") return r.detail == expected ? 0 : 6;
                        return 5;
                      }),
      testing::ExitedWithCode(0), "Nuvek ready");
}

TEST(SetupDeathTest, AMissingOverlayWindowSkipsPlacementAndBackdrop) {
  test::TempDir dir;
  EXPECT_EXIT(start_and_check(
                  dir.path(),
                  [](const platform::AppHandle& app) {
                    if (app.get_window("overlay")) return 4;
                    // A registered engine handle shows that setup carried on without the overlay,
                    // beyond the ready line alone.
                    return app.try_state<engine::EngineHandle>() ? 0 : 5;
                  },
                  [](platform::AppConfig& c) {
                    // Runs on the configuration before the windows are made, so the overlay is
                    // never created, rather than closed later.
                    std::erase_if(c.windows, [](const platform::WindowConfig& w) { return w.label == "overlay"; });
                  }),
              testing::ExitedWithCode(0), "Nuvek ready");
}

}  // namespace
}  // namespace nuvek::app

namespace nuvek::app {
namespace {

// The shared services in the order setup registers them; others (registered before setup, or helpers of the
// shell) may stand between them.
std::vector<std::type_index> expected_registration_order() {
  return {
      typeid(platform::TypedEventRegistry),
      typeid(db::Db),
      typeid(workflows::LastRunReceiptStore),
      typeid(api::StatsApi),
      typeid(api::MeApi),
      typeid(settings::Settings),
      typeid(workflows::WorkflowsState),
      typeid(workflows::ByokState),
      typeid(workflows::KeychainStore),
      typeid(workflows::ToneStyleStore),
      typeid(workflows::WorkflowSessionResolver),
      typeid(local::LocalModelsConfig),
      typeid(local::SpeechModelManager),
      typeid(engine::EngineHandle),
      typeid(db::DictionarySync),
      typeid(db::SnippetSync),
      typeid(api::StatsUploader),
      typeid(updater::PendingUpdate),
  };
}

TEST(SetupDeathTest, RegistersTheSharedServicesInOrder) {
  test::TempDir dir;
  EXPECT_EXIT(start_and_check(dir.path(),
                              [](const platform::AppHandle& app) {
                                auto order = app.state().order();
                                auto expected = expected_registration_order();
                                size_t next = 0;
                                // Looks for the expected list as a subsequence, moving on only at
                                // a match. With A, B expected, the order A, X, B takes next from 0
                                // to 2 and passes; B, A stops at 1, and B is the type reported.
                                for (auto t : order)
                                  if (next < expected.size() && t == expected[next]) ++next;
                                if (next == expected.size()) return 0;
                                std::string seen;
                                for (auto t : order) seen += type_name(t) + "\n";
                                // Here next is below the list's size, so the index is valid. It
                                // names the first expected type not found in its place; the text
                                // reaches the test's output through stderr.
                                std::fprintf(stderr, "missing or out of order: %s\nregistered:\n%s",
                                             type_name(expected[next]).c_str(), seen.c_str());
                                return 1;
                              }),
              testing::ExitedWithCode(0), "Nuvek ready");
}

}  // namespace
}  // namespace nuvek::app

namespace nuvek::app {
namespace {

TEST(SetupDeathTest, TheResolverRecordsWorkflowTelemetryInTheLog) {
  test::TempDir dir;
  EXPECT_EXIT(start_and_check(dir.path(),
                              [](const platform::AppHandle& app) {
                                auto state = app.try_state<workflows::WorkflowsState>();
                                auto resolver = app.try_state<workflows::WorkflowSessionResolver>();
                                auto rt = app.try_state<runtime::Runtime>();
                                if (!state || !resolver || !rt) return 4;
                                // A local recogniser puts the server tone behind the recorded fallback; signed
                                // out, both attempts fail at once, without any request.
                                workflows::Workflow w = workflows::builtin_default_workflow();
                                // An id of its own keeps the probe apart from the built-in
                                // workflow it is copied from. The save has to come before
                                // resolve_workflow, which is given only the id.
                                w.id = "telemetry-probe";
                                w.stt_model = workflows::ModelRef::of(domain::ProviderKind::LocalParakeet, "v3");
                                if (!state->store().save(w)) return 5;
                                auto session = resolver->resolve_workflow(w.id, false);
                                // Waits for the rewrite to finish, so its outcome is known before
                                // the check returns and the process ends. A successful rewrite
                                // would defeat the test and gives 6.
                                auto rewritten = rt->block_on(session.tone->rewrite("hello", {}));
                                return rewritten ? 6 : 0;
                              }),
              testing::ExitedWithCode(0), "workflow telemetry.*failure");
}

TEST(Setup, ADatabaseThatCannotBeOpenedEndsStartUp) {
  test::TempDir dir;
  // A folder where the database file belongs.
  std::filesystem::create_directories(dir.path() / "data" / "nuvek.db");
  test::Process p(NUVEK_IPC_BIN, {"--data-dir", dir.path().string()}, {{"NO_COLOR", "1"}}, true);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 101);
  bool reported = false;
  // One matching line is enough, since |= keeps an earlier hit. The lines are read after the exit,
  // when the program can write no more.
  for (const auto& line : p.stderr_lines()) reported |= line.find("db open: ") != std::string::npos;
  EXPECT_TRUE(reported) << p.all_stdout();
}

}  // namespace
}  // namespace nuvek::app
