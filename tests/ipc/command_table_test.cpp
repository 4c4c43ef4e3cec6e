// The command table closed: the command list agrees with the parameters each command is described with, every
// body gathers in that order, and the asynchronous ones answer from their task.
#include "command_params.hpp"
#include "ipc/command_list.hpp"
#include "ipc/commands/commands.hpp"
#include "shell_fixture.hpp"

#include "api/api.hpp"
#include "auth/session.hpp"
#include "auth/signin.hpp"
#include "db/db.hpp"
#include "db/events.hpp"
#include "engine/engine.hpp"
#include "local/local.hpp"
#include "platform/autostart.hpp"
#include "settings/commands.hpp"
#include "settings/settings.hpp"
#include "updater/updater.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

namespace nuvek::ipc {
namespace {

using test::CommandParam;
using test::CommandParams;
using test::RunningShell;
using testing::StartsWith;

// The argument key the page sends: each underscore dropped and the letter after it upper-cased.
std::string command_table_camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char ch : name) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

const test::CommandParamsFile& command_table_rows() {
  static const auto file = test::load_command_params();
  return file;
}

TEST(CommandTableGate, TheCommandListIsTheDescribedOneInOrderWithKindsResultsAndArguments) {
  const auto& rows = command_table_rows().commands;
  auto list = command_list();
  ASSERT_EQ(rows.size(), 92u);
  ASSERT_EQ(list.size(), rows.size());
  size_t async = 0, wrapped = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(list[i].name, rows[i].name) << "at " << i;
    EXPECT_EQ(list[i].kind == CommandKind::Async, rows[i].async);
    EXPECT_EQ(list[i].result, rows[i].result);
    EXPECT_EQ(list[i].arguments, rows[i].argument_list());
    async += rows[i].async;
    wrapped += rows[i].wrapped();
  }
  EXPECT_EQ(async, 26u);
  EXPECT_EQ(wrapped, 63u);
}

TEST(CommandTableGate, ArgumentKeysAreTheCamelCaseFormsOfTheNamesAndTheRowsUseThem) {
  CommandTable table;
  for (const auto& row : command_table_rows().commands) {
    SCOPED_TRACE(row.name);
    const CommandRow* bound = table.find(row.name);
    ASSERT_NE(bound, nullptr);
    std::vector<std::string> described, declared;
    for (const auto& p : row.parameters) {
      if (p.kind != CommandParam::Kind::Argument) continue;
      EXPECT_EQ(p.key, command_table_camel(p.name));
      described.push_back(p.key + "/" + p.name + "/" + p.type);
    }
    for (const auto& a : bound->arguments) declared.push_back(a.key + "/" + a.name + "/" + a.type);
    EXPECT_EQ(declared, described);
  }
}

// A command without a body yet is listed as such, and a listed one that has got its body must leave the list.
TEST(CommandTableGate, OnlyTheListedRowsAreUnbound) {
  const auto& file = command_table_rows();
  auto table = standard_command_table();
  for (const auto& row : table.rows()) {
    EXPECT_EQ(row.bound(), !file.unbound.count(row.name)) << row.name;
  }
  for (const auto& name : file.unbound) EXPECT_NE(table.find(name), nullptr) << name << " is no command";
}

std::shared_ptr<const CommandTable> command_table_standard() {
  return std::make_shared<const CommandTable>(standard_command_table());
}

// What a request of `{}` replies on a shell with no services but the runtime; none when nothing can fail.
std::optional<std::string> command_table_expected_bare(const CommandParams& row) {
  auto first = row.first_failure({"runtime"});
  if (!first) return std::nullopt;
  return test::gathering_failure_text(row.name, *first);
}

void command_table_expect_reply(const CommandResult& reply, const CommandParams& row, const std::string& expected) {
  ASSERT_FALSE(reply.has_value()) << row.name << " replied " << reply->dump();
  ASSERT_TRUE(reply.error().is_string()) << reply.error().dump();
  const auto text = reply.error().get<std::string>();
  if (expected.rfind("state not managed", 0) == 0) {
    EXPECT_THAT(text, StartsWith(expected + ". ")) << row.name;
  } else {
    EXPECT_EQ(text, expected) << row.name;
  }
}

TEST(CommandTableGate, WithNoServicesTheFirstParameterThatCanFailDecides) {
  RunningShell shell(command_table_standard());
  size_t checked = 0;
  for (const auto& row : command_table_rows().commands) {
    auto expected = command_table_expected_bare(row);
    if (!expected) continue;  // nothing to gather can fail: the body would run
    command_table_expect_reply(shell.call(row.name, Json::object()), row, *expected);
    ++checked;
  }
  // All but the four commands whose every parameter is always there (none, or only the application handle).
  EXPECT_EQ(checked, 88u);
}

// The one runtime worker is parked until the handler has returned: a reply before that would be a task that did
// not run as one.
TEST(CommandTableGate, AnAsynchronousCommandRepliesFromItsTaskAfterTheHandlerReturned) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  RunningShell shell(command_table_standard(), rt);
  size_t checked = 0;
  for (const auto& row : command_table_rows().commands) {
    if (!row.async) continue;
    auto expected = command_table_expected_bare(row);
    if (!expected) continue;
    SCOPED_TRACE(row.name);
    std::promise<void> parked, release;
    auto release_future = release.get_future().share();
    boost::asio::post(rt->executor(), [&parked, release_future] {
      parked.set_value();
      release_future.wait();
    });
    parked.get_future().wait();

    auto replied = std::make_shared<std::promise<CommandResult>>();
    auto reply = replied->get_future();
    shell.send(row.name, Json::object(), [replied](CommandResult r) { replied->set_value(std::move(r)); });
    // The main loop takes requests in order: once this runs, the handler has returned for the one above.
    std::promise<void> handled;
    shell.app().run_on_main_thread([&handled] { handled.set_value(); });
    handled.get_future().wait();
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "replied from the handler";

    release.set_value();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    command_table_expect_reply(reply.get(), row, *expected);
    ++checked;
  }
  EXPECT_EQ(checked, 25u);  // every asynchronous command but updater_check, which gathers nothing that can fail
}

// A service that only has to be found: no body runs in the test below, since every request fails at a later
// parameter, so nothing reads through it (one that did would read far outside this byte).
alignas(std::max_align_t) unsigned char command_table_stand_in_byte;

using CommandTableRegistrar = std::function<void(const platform::AppHandle&)>;

template <class T>
CommandTableRegistrar command_table_stand_in() {
  return [](const platform::AppHandle& app) {
    app.manage(std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&command_table_stand_in_byte)));
  };
}

// Every service type the described parameters name, by that name. The runtime is the shell's own, always there.
const std::map<std::string, CommandTableRegistrar>& command_table_stand_ins() {
  static const std::map<std::string, CommandTableRegistrar> all = {
      {"Settings", command_table_stand_in<settings::Settings>()},
      {"PlaceOverlay", command_table_stand_in<settings::PlaceOverlay>()},
      {"Db", command_table_stand_in<db::Db>()},
      {"DictionarySync", command_table_stand_in<db::DictionarySync>()},
      {"SnippetSync", command_table_stand_in<db::SnippetSync>()},
      {"Session", command_table_stand_in<auth::Session>()},
      {"AuthManager", command_table_stand_in<auth::AuthManager>()},
      {"SignInService", command_table_stand_in<auth::SignInService>()},
      {"MeApi", command_table_stand_in<api::MeApi>()},
      {"StatsApi", command_table_stand_in<api::StatsApi>()},
      {"EngineHandle", command_table_stand_in<engine::EngineHandle>()},
      {"WorkflowsState", command_table_stand_in<workflows::WorkflowsState>()},
      {"ByokState", command_table_stand_in<workflows::ByokState>()},
      {"KeychainStore", command_table_stand_in<workflows::KeychainStore>()},
      {"ToneStyleStore", command_table_stand_in<workflows::ToneStyleStore>()},
      {"LastRunReceiptStore", command_table_stand_in<workflows::LastRunReceiptStore>()},
      {"SpeechModelManager", command_table_stand_in<local::SpeechModelManager>()},
      {"LocalModelsConfig", command_table_stand_in<local::LocalModelsConfig>()},
      {"PendingUpdate", command_table_stand_in<updater::PendingUpdate>()},
      {"AutostartPlugin", command_table_stand_in<platform::AutostartPlugin>()},
  };
  return all;
}

// One request that must fail at one parameter: every service before it registered, every required argument
// before it supplied, nothing of it or after it.
struct CommandTablePrefixCase {
  std::string command;
  Json args;
  std::string expected;
};

// The whole order, not only its first step: with the first failure tried at each parameter in turn, a body that
// swaps two services, or an argument and a service further down, answers with the wrong key.
TEST(CommandTableGate, EachParameterFailsInItsTurnOnceThoseBeforeItAreThere) {
  std::map<std::set<std::string>, std::vector<CommandTablePrefixCase>> by_services;
  for (const auto& row : command_table_rows().commands) {
    std::set<std::string> present;
    Json args = Json::object();
    auto can_fail = [](const CommandParam& p) {
      return (p.kind == CommandParam::Kind::Service && p.type != "Runtime") || p.required_argument();
    };
    for (size_t k = 0; k < row.parameters.size(); ++k) {
      const auto& p = row.parameters[k];
      if (!can_fail(p)) continue;
      by_services[present].push_back({row.name, args, test::gathering_failure_text(row.name, p)});
      // Only what a later parameter's request needs: the last argument's value is never sent.
      if (std::none_of(row.parameters.begin() + static_cast<std::ptrdiff_t>(k) + 1, row.parameters.end(), can_fail))
        break;
      if (p.kind == CommandParam::Kind::Service) {
        ASSERT_TRUE(command_table_stand_ins().count(p.type)) << row.name << ": no stand-in for " << p.type;
        present.insert(p.type);
      } else {
        args[p.key] = test::sample_argument(p);
      }
    }
  }
  for (const auto& [services, requests] : by_services) {
    RunningShell shell(
        command_table_standard(),
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}),
        [&services](const platform::AppHandle& app) {
          for (const auto& type : services) command_table_stand_ins().at(type)(app);
        });
    for (const auto& request : requests) {
      SCOPED_TRACE(request.command + " " + request.args.dump() + " with " + testing::PrintToString(services));
      const auto& row = *std::find_if(command_table_rows().commands.begin(), command_table_rows().commands.end(),
                                      [&](const CommandParams& r) { return r.name == request.command; });
      command_table_expect_reply(shell.call(request.command, request.args), row, request.expected);
    }
  }
}

// With every service there, only the arguments can fail: the first required one decides, wherever the
// services stand around it.
TEST(CommandTableGate, WithEveryServiceTheFirstRequiredArgumentDecides) {
  RunningShell shell(
      command_table_standard(),
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}),
      [](const platform::AppHandle& app) {
        for (const auto& [type, registrar] : command_table_stand_ins()) registrar(app);
      });
  size_t checked = 0;
  for (const auto& row : command_table_rows().commands) {
    auto required = row.required_arguments();
    if (required.empty()) continue;  // the body would run, on stand-ins
    command_table_expect_reply(shell.call(row.name, Json::object()), row,
                               test::gathering_failure_text(row.name, *required.front()));
    ++checked;
  }
  EXPECT_EQ(checked, 49u);  // every command with a required argument
}

}  // namespace
}  // namespace nuvek::ipc
