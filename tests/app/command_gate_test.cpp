// The command table through the real start-up, with every service it registers: every command answers, and each
// one that takes JSON arguments asks for them in their order.
#include "app/app.hpp"
#include "ipc/command_params.hpp"
#include "platform/url_opener.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace nuvek::app {
namespace {

using platform::Json;

// Browser sign-ins open nothing here: the address is only noted.
class CommandGateOpener final : public platform::UrlOpener {
 public:
  platform::ShellResult open_url(std::string_view) override { return {}; }
};

// Replies of one run, by request number.
class CommandGateReplies {
 public:
  std::function<void(std::expected<Json, Json>)> sink(int id) {
    return [this, id](std::expected<Json, Json> r) {
      std::lock_guard lock(mutex_);
      replies_.emplace(id, std::move(r));
      changed_.notify_all();
    };
  }
  std::optional<std::expected<Json, Json>> get(int id) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(id);
    if (it == replies_.end()) return std::nullopt;
    return it->second;
  }
  // A bound for something that must happen, never a speed the test asserts.
  std::optional<std::expected<Json, Json>> wait(int id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return replies_.count(id) > 0; });
    auto it = replies_.find(id);
    if (it == replies_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::expected<Json, Json>> replies_;
};

std::string command_gate_text(const std::expected<Json, Json>& r) {
  if (r) return "ok " + r->dump();
  return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

// Sends the requests from a thread of its own once start-up is done; the process ends with the number of
// mismatches (0: all agree), each described on standard error.
int command_gate_check(const platform::AppHandle& app) {
  const auto file = ipc::test::load_command_params();
  app.manage(std::static_pointer_cast<platform::UrlOpener>(std::make_shared<CommandGateOpener>()));
  // Left for the process's end: replies of commands still running may arrive after the check.
  auto& replies = *new CommandGateReplies;
  int failures = 0;
  auto mismatch = [&failures](const std::string& what) {
    std::fprintf(stderr, "MISMATCH %s\n", what.c_str());
    ++failures;
  };
  auto invoke = [&](int id, const std::string& command, Json args) {
    app.invoke(platform::Invocation{command, std::move(args), "main", replies.sink(id)});
  };
  auto after_queued = [&] {
    std::promise<void> done;
    app.run_on_main_thread([&done] { done.set_value(); });
    done.get_future().wait();
  };

  // Every name once: the shell's not-found answer comes from the handler itself, so once the loop has taken the
  // requests it has answered every name that is not ours.
  int id = 0;
  std::map<int, std::string> by_id;
  for (const auto& row : file.commands) {
    by_id[id] = row.name;
    invoke(id++, row.name, Json::object());
  }
  after_queued();
  for (const auto& [n, name] : by_id) {
    auto r = replies.get(n);
    const bool not_found = r && !*r && r->error() == Json("Command " + name + " not found");
    // A row listed as still unbound answers as no command; any other row must answer as itself.
    if (not_found != (file.unbound.count(name) > 0))
      mismatch(name + (not_found ? " is not found" : " is bound but listed as unbound"));
  }

  // Every service is there, so each required argument fails in turn: with the ones before it supplied, the
  // request fails at it, whatever the services declared around it.
  struct Expected {
    std::string command, text;
  };
  std::map<int, Expected> expected;
  for (const auto& row : file.commands) {
    if (file.unbound.count(row.name)) continue;
    auto required = row.required_arguments();
    Json args = Json::object();
    for (size_t k = 0; k < required.size(); ++k) {
      expected[id] = {row.name, ipc::test::gathering_failure_text(row.name, *required[k])};
      invoke(id++, row.name, args);
      // Never all of them: the body must not run.
      if (k + 1 < required.size()) args[required[k]->key] = ipc::test::sample_argument(*required[k]);
    }
  }
  for (const auto& [n, e] : expected) {
    auto r = replies.wait(n);
    if (!r)
      mismatch(e.command + ": no reply");
    else if (command_gate_text(*r) != e.text)
      mismatch(e.command + ": replied " + command_gate_text(*r) + ", expected " + e.text);
  }
  std::fprintf(stderr, "checked %zu commands, %zu argument requests\n", file.commands.size(), expected.size());
  return failures;
}

[[noreturn]] void command_gate_start(const std::filesystem::path& root) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvek-test-bus", 1);
  ::setenv("NO_COLOR", "1", 1);
  // The service is nobody here: every request to it is refused at once.
  ::setenv("NUVEK_API_BASE_URL", "http://127.0.0.1:9", 1);
  RunOptions o;
  o.shell.paths = platform::AppPaths::under(root);
  o.shell.handle_signals = false;
  o.single_instance = false;
  o.log_to_stderr = true;
  o.on_ready = [](const platform::AppHandle& app) {
    std::thread([app] {
      int failures = command_gate_check(app);
      std::fprintf(stderr, failures == 0 ? "command gate passed\n" : "command gate failed\n");
      std::fflush(nullptr);
      std::_Exit(failures == 0 ? 0 : 1);
    }).detach();
  };
  run(std::move(o));
  std::_Exit(3);
}

TEST(CommandGateDeathTest, EveryCommandAnswersAndAsksForItsArgumentsInOrder) {
  test::TempDir dir;
  EXPECT_EXIT(command_gate_start(dir.path()), testing::ExitedWithCode(0), "command gate passed");
}

}  // namespace
}  // namespace nuvek::app
