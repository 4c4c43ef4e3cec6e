/*
 * Sends commands through a CommandTable and checks what comes back. A request's name picks a table
 * row, the body bound there pulls arguments and services out of its CommandContext, and the result
 * leaves through a CommandReply. Many tests fill a table, start a RunningShell on it and compare
 * call() with an expected CommandResult; others use a Dispatcher or CommandReply directly to
 * control threads and lifetimes. Tables are filled before the shell or dispatcher gets them. Bad
 * arguments, absent services and exceptions all come back as error strings, and an accepted
 * request is answered once, even if its task is destroyed.
 */
#include "ipc/commands/commands.hpp"
#include "ipc/command_list.hpp"
#include "shell_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace nuvek::ipc {
namespace {

using test::RunningShell;
namespace asio = boost::asio;

std::shared_ptr<const CommandTable> standard() {
  return std::make_shared<const CommandTable>(standard_command_table());
}

// The text becomes a JSON string on the error side, so error_text("x") does not equal a successful
// Json("x").
CommandResult error_text(std::string text) { return std::unexpected(Json(std::move(text))); }

// Fixes the size of the list and three positions in it: index 0, 47 and the last, 91. Adding,
// removing or moving a command means updating these numbers together with the count of
// asynchronous ones.
TEST(CommandList, HoldsTheNinetyTwoCommandsInExportOrderWithTheirKinds) {
  auto list = command_list();
  // An ASSERT, because the lines below index the list and would read past the end of a shorter
  // one.
  ASSERT_EQ(list.size(), 92u);
  EXPECT_EQ(list.front().name, "greet");
  EXPECT_EQ(list[47].name, "hotkey_set");
  EXPECT_EQ(list.back().name, "updater_install");
  std::set<std::string_view> names;
  size_t async = 0;
  for (const auto& e : list) {
    // insert reports false in second when the name is already in the set, so a duplicate is named
    // in the failure.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_GE(e.name.size(), 5u);
    EXPECT_LE(e.name.size(), 37u);
    if (e.kind == CommandKind::Async) ++async;
  }
  EXPECT_EQ(async, 26u);
  // A fresh table has a row for listed commands before a body is bound, so their kinds can be
  // looked up at once.
  CommandTable table;
  EXPECT_EQ(table.find("engine_start")->kind, CommandKind::Async);
  EXPECT_EQ(table.find("speech_download")->kind, CommandKind::Sync);
}

TEST(CommandList, ArgumentKeysAreTheCamelCaseFormsOfTheNames) {
  CommandTable table;
  // Joins each argument as name/key/type, in declared order, so one string comparison covers all
  // three. The result of find is used straight away, so pass only listed names.
  auto keys = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& a : table.find(name)->arguments) out.push_back(a.name + "/" + a.key + "/" + a.type);
    return out;
  };
  EXPECT_THAT(keys("custom_endpoints_save"),
              testing::ElementsAre("url/url/text", "model_id/modelId/text", "label/label/optional text",
                                   "api_key/apiKey/optional text"));
  EXPECT_THAT(keys("snippets_delete"), testing::ElementsAre("id/id/text", "local_only/localOnly/boolean"));
  EXPECT_THAT(keys("byok_set"), testing::ElementsAre("provider/provider/ProviderId", "key/key/text"));
  EXPECT_TRUE(keys("models_catalog").empty());
}

// Names must match to the last character: a capital, a trailing space or a newline makes another
// name. The error repeats the name as it was sent, so the empty name gives "Command  not found"
// with two spaces.
TEST(Dispatch, GreetAnswersWithTheMessageAndNearMissNamesAreNotFound) {
  RunningShell shell(standard());
  EXPECT_EQ(shell.call("greet", {{"name", "x"}}),
            CommandResult(Json{{"message", "Hello, x, from Nuvek (native core)!"}}));
  EXPECT_EQ(shell.call("greet", {{"name", ""}}),
            CommandResult(Json{{"message", "Hello, , from Nuvek (native core)!"}}));
  // Compares the serialised text, to show that the quote is escaped and the spaces around the name
  // survive.
  EXPECT_EQ(shell.call("greet", {{"name", " a\"b "}}).value().dump(),
            R"({"message":"Hello,  a\"b , from Nuvek (native core)!"})");
  for (std::string name : {"Greet", "greet ", "gree", "", "greet\n", "custom_endpoints_rename"}) {
    EXPECT_EQ(shell.call(name, {{"name", "x"}}), error_text("Command " + name + " not found")) << name;
  }
}

TEST(Dispatch, EveryListedCommandHasABodyAndAnUnboundRowAnswersLikeAnUnknownName) {
  auto table = standard_command_table();
  for (const auto& row : table.rows()) EXPECT_TRUE(row.bound()) << row.name;

  // A table with one body bound: the other rows of the list are not ours to answer.
  auto partial = std::make_shared<CommandTable>();
  partial->bind_sync("theme_get", [](CommandContext&) -> CommandResult { return Json("dark"); });
  RunningShell shell(partial);
  EXPECT_EQ(shell.call("theme_get"), CommandResult(Json("dark")));
  EXPECT_EQ(shell.call("custom_endpoints_discover", {{"url", "https://a.example"}}),
            error_text("Command custom_endpoints_discover not found"));
}

// arg() hands back the plain value and not an expected, so a failed decode has to leave the body
// at that point. The counter after each call shows it: it stays 0 through both bad requests and
// becomes 1 after the good one, whose extra key is ignored.
TEST(Dispatch, ArgumentErrorsAreRepliedBeforeTheBodyRuns) {
  auto table = std::make_shared<CommandTable>();
  std::atomic<int> ran{0};
  table->bind_sync("theme_set", [&](CommandContext& c) -> CommandResult {
    auto value = c.arg<std::string>("value");
    ++ran;
    return Json(nullptr);
  });
  table->bind_sync("speech_download", [&](CommandContext& c) -> CommandResult {
    c.arg<std::string>("modelId");
    ++ran;
    return Json(nullptr);
  });
  RunningShell shell(table);
  EXPECT_EQ(shell.call("theme_set", Json::object()),
            error_text("invalid args `value` for command `theme_set`: command theme_set missing required key value"));
  EXPECT_EQ(
      shell.call("speech_download", {{"model_id", "m"}}),
      error_text("invalid args `modelId` for command `speech_download`: command speech_download missing required key "
                 "modelId"));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(shell.call("theme_set", {{"value", "dark"}, {"ignored", 1}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(ran, 1);
}

// Shared by two commands, so a change made by one can be seen by the other.
struct Store {
  int touched = 0;
};

// Parameters are checked in the order in which the body asks for them. One body asks for the
// service first and the other for the argument first, so the same shell shows both outcomes.
TEST(Dispatch, TheFirstFailingParameterDecidesAndAMissingServiceIsNamed) {
  auto table = std::make_shared<CommandTable>();
  table->bind_sync("tone_styles_save", [](CommandContext& c) -> CommandResult {
    auto store = c.service<Store>("store");
    auto dto = c.arg<std::string>("dto");
    store->touched++;
    return Json(dto);
  });
  table->bind_sync("transcriptions_list", [](CommandContext& c) -> CommandResult {
    auto limit = c.arg<int32_t>("limit");
    auto store = c.service<Store>("db");
    return Json(limit + store->touched);
  });
  RunningShell shell(table);
  auto missing = shell.call("tone_styles_save", Json::object());
  ASSERT_FALSE(missing);
  // Only the start is compared, since the message goes on after this sentence.
  EXPECT_THAT(missing.error().get<std::string>(),
              testing::StartsWith("state not managed for field `store` on command `tone_styles_save`. "));
  // The argument comes first here, so its error wins over the missing service.
  EXPECT_EQ(shell.call("transcriptions_list", {{"limit", 2.0}}),
            error_text("invalid args `limit` for command `transcriptions_list`: invalid type: floating point `2.0`, "
                       "expected i32"));
  auto store = std::make_shared<Store>();
  // One object serves both bodies although they ask for "store" and "db": the service is found by
  // its type, and the string serves to name the field in the error.
  shell.app().manage(store);
  EXPECT_EQ(shell.call("tone_styles_save", {{"dto", "d"}}), CommandResult(Json("d")));
  // The save above raised touched to 1, so the limit of -5 gives -5 + 1 = -4.
  EXPECT_EQ(shell.call("transcriptions_list", {{"limit", -5}}), CommandResult(Json(-4)));
  EXPECT_EQ(store->touched, 1);
}

TEST(Dispatch, ABodyErrorIsRepliedAndAThrowingBodyAnswersOneError) {
  auto table = std::make_shared<CommandTable>();
  table->bind_sync("theme_get", [](CommandContext&) -> CommandResult { return fail("store: disk full"); });
  table->bind_sync("theme_set", [](CommandContext&) -> CommandResult { throw std::runtime_error("boom"); });
  // The co_return after the throw is what makes this lambda a coroutine. The exception therefore
  // comes out of the running task and not out of the call that creates it, which is the path under
  // test.
  table->bind_async("stats_fetch", [](CommandContext&) -> asio::awaitable<CommandResult> {
    throw std::runtime_error("async boom");
    co_return Json(nullptr);
  });
  table->bind_sync("vad_get", [](CommandContext& c) -> CommandResult {
    c.arg<bool>("undeclared");  // a key the command does not declare is a programming error
    return Json(true);
  });
  RunningShell shell(table);
  EXPECT_EQ(shell.call("theme_get"), error_text("store: disk full"));
  EXPECT_EQ(shell.call("theme_set"), error_text("command theme_set ended abnormally: boom"));
  EXPECT_EQ(shell.call("stats_fetch"), error_text("command stats_fetch ended abnormally: async boom"));
  EXPECT_EQ(
      shell.call("vad_get"),
      error_text("command vad_get ended abnormally: command vad_get declares no argument with the key undeclared"));
  // The handler goes on serving.
  EXPECT_TRUE(shell.call("theme_get", {{"value", 1}}).error().is_string());
}

// The failed arg() ends the coroutine and not the dispatch call, yet the reply has the same text
// as for a synchronous command.
TEST(Dispatch, AnAsynchronousCommandWithABadArgumentRepliesFromItsTask) {
  auto table = std::make_shared<CommandTable>();
  table->bind_async("stats_fetch", [&](CommandContext& c) -> asio::awaitable<CommandResult> {
    auto period = c.arg<std::string>("period");
    co_return Json(period);
  });
  RunningShell shell(table);
  EXPECT_EQ(
      shell.call("stats_fetch", Json::object()),
      error_text("invalid args `period` for command `stats_fetch`: command stats_fetch missing required key period"));
  EXPECT_EQ(shell.call("stats_fetch", {{"period", "week"}}), CommandResult(Json("week")));
}

// Each request waits on its own gate; replies leave in the order in which the gates open.
TEST(Dispatch, AsynchronousRepliesLeaveInCompletionOrder) {
  // Guards gates, because several tasks may look up their receiver at the same time.
  std::mutex mutex;
  std::map<std::string, runtime::ReplyReceiver<int>> gates;
  std::map<std::string, runtime::ReplySender<int>> openers;
  for (std::string k : {"a", "b", "c"}) {
    auto [tx, rx] = runtime::oneshot<int>();
    openers.emplace(k, std::move(tx));
    gates.emplace(k, std::move(rx));
  }
  auto table = std::make_shared<CommandTable>();
  // Captures of a coroutine lambda live in the closure and not in the coroutine frame, so the
  // closure and the locals it refers to must outlive each suspended call.
  table->bind_async("stats_fetch", [&](CommandContext& c) -> asio::awaitable<CommandResult> {
    auto period = c.arg<std::string>("period");
    // The receiver is moved out under the lock and awaited after it is released. Holding the mutex
    // across co_await would block the other tasks, and the task might resume on a thread that does
    // not own the lock. The optional lets the receiver be declared outside the locked block.
    std::optional<runtime::ReplyReceiver<int>> gate;
    {
      std::lock_guard lock(mutex);
      gate.emplace(std::move(gates.at(period)));
    }
    co_await gate->wait();
    co_return Json(period);
  });
  RunningShell shell(table);
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::map<std::string, std::promise<void>> replied;
  // Creates the promises up front, so the callbacks find existing entries and do not insert into
  // the map from other threads.
  for (std::string k : {"a", "b", "c"}) replied[k];
  for (std::string k : {"a", "b", "c"}) {
    shell.send("stats_fetch", {{"period", k}}, [&, k](CommandResult r) {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(r.value().get<std::string>());
      }
      // Signalled after the push, so whoever waits on this promise finds the entry already in
      // order.
      replied[k].set_value();
    });
  }
  // Opens one gate and waits for its reply before opening the next, which leaves just one possible
  // order: c, a, b, although the requests were sent as a, b, c.
  for (std::string k : {"c", "a", "b"}) {
    openers.at(k).send(1);
    replied[k].get_future().wait();
  }
  EXPECT_THAT(order, testing::ElementsAre("c", "a", "b"));
}

// Six threads send 60 requests each, 360 in all, mixing synchronous, asynchronous, failing and
// unbound commands.
TEST(Dispatch, EveryRequestGetsExactlyOneReplyUnderConcurrency) {
  auto table = std::make_shared<CommandTable>();
  bind_greet_commands(*table);
  table->bind_async("models_catalog",
                    [](CommandContext&) -> asio::awaitable<CommandResult> { co_return Json("catalog"); });
  table->bind_async("me_fetch", [](CommandContext&) -> asio::awaitable<CommandResult> { co_return fail("offline"); });
  RunningShell shell(table);
  constexpr int kThreads = 6, kEach = 60;
  std::mutex mutex;
  std::map<int, int> replies;
  std::atomic<int> total{0};
  std::promise<void> all_done;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each request its own number from 0 to 359: thread 2 at i = 5 gets 125, and 125 % 4
        // = 1 picks models_catalog.
        int id = t * kEach + i;
        // theme_get has no body in this table; its "not found" answer counts as a reply like the
        // others.
        const char* names[] = {"greet", "models_catalog", "me_fetch", "theme_get"};
        shell.send(names[id % 4], {{"name", std::to_string(id)}}, [&, id](CommandResult) {
          {
            std::lock_guard lock(mutex);
            replies[id]++;
          }
          // The increment yields each total once, so a single callback sees 360 and sets the
          // promise. A second set_value would throw.
          if (++total == kThreads * kEach) all_done.set_value();
        });
      }
    });
  }
  // Joining only means that the requests have been sent; replies can still be on their way, hence
  // the wait on all_done.
  for (auto& s : senders) s.join();
  all_done.get_future().wait();
  std::lock_guard lock(mutex);
  // The size shows that no id was left out, and the loop below that none was answered twice.
  ASSERT_EQ(replies.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [id, n] : replies) EXPECT_EQ(n, 1) << id;
}

// The inner blocks matter: the destructor of a CommandReply answers if nothing was sent, so each
// case must end before seen is checked.
TEST(CommandReply, RepliesAtMostOnceAndAnswersWhenDroppedUnanswered) {
  std::vector<CommandResult> seen;
  {
    CommandReply reply("theme_get", [&](CommandResult r) { seen.push_back(std::move(r)); });
    EXPECT_TRUE(reply.send(Json("dark")));
    EXPECT_FALSE(reply.send(Json("light")));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], CommandResult(Json("dark")));
  {
    CommandReply reply("theme_get", [&](CommandResult r) { seen.push_back(std::move(r)); });
    // Both objects die at the end of this block, but only the new owner may answer; seen grows by
    // one, not two.
    CommandReply moved = std::move(reply);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], error_text("command theme_get ended without a reply"));
  {
    CommandReply reply("greet", [&](CommandResult r) { seen.push_back(std::move(r)); });
    // Gives up the duty to answer, so the destructor stays silent and seen keeps its two entries.
    reply.dismiss();
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Dispatch, ATaskDestroyedBeforeItFinishesStillAnswersOnce) {
  auto runtime =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = runtime::oneshot<int>();
  // Held in an optional so that the sender can be destroyed at a chosen moment without sending a
  // value.
  std::optional<runtime::ReplySender<int>> opener(std::move(tx));
  auto gate = std::make_shared<runtime::ReplyReceiver<int>>(std::move(rx));
  auto table = std::make_shared<CommandTable>();
  std::promise<void> started;
  table->bind_async("updater_check", [&, gate](CommandContext&) -> asio::awaitable<CommandResult> {
    started.set_value();
    co_await gate->wait();
    co_return Json(nullptr);
  });
  std::promise<CommandResult> reply;
  std::atomic<int> replies{0};
  {
    // The inner block ends the dispatcher's life, and with it any share it holds in the runtime,
    // so that the later reset can drop the last one.
    Dispatcher dispatcher(table, runtime);
    ASSERT_TRUE(
        dispatcher.dispatch(CommandRequest{"updater_check", Json::object(), "main", platform::AppHandle(nullptr),
                                           CommandReply("updater_check", [&](CommandResult r) {
                                             // Only the first reply sets the promise, as setting
                                             // it twice would throw; an extra reply shows up in
                                             // the count checked at the end.
                                             if (++replies == 1) reply.set_value(std::move(r));
                                           })}));
  }
  // Makes sure that the body has been entered before shutdown; otherwise the request could be
  // dropped before its task ever ran, which is another case.
  started.get_future().wait();
  // The runtime stops with the task parked; its resumption is queued but never runs, and destroying the runtime
  // destroys the task with its request.
  runtime->shutdown();
  // Dropping the sender ends the wait in the body. It has to come after shutdown: earlier, the
  // task could resume, finish and reply with null.
  opener.reset();
  runtime.reset();
  auto answer = reply.get_future();
  // A bounded wait turns a lost reply into a failure instead of a hang.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answer.get(), error_text("command updater_check ended without a reply"));
  EXPECT_EQ(replies, 1);
}

// Wrong bindings abort the process and do not return an error. EXPECT_DEATH runs each statement in
// a child process and matches its error output, so the test itself goes on. The cases are an
// unlisted name, the wrong kind and a second body for one command.
TEST(DispatchDeathTest, BindingMistakesStopTheProcess) {
  EXPECT_DEATH(CommandTable().bind_sync("nope", [](CommandContext&) -> CommandResult { return Json(); }),
               "binding unknown command `nope`");
  EXPECT_DEATH(CommandTable().bind_sync("engine_start", [](CommandContext&) -> CommandResult { return Json(); }),
               "command `engine_start` is asynchronous");
  EXPECT_DEATH(
      {
        CommandTable t;
        bind_greet_commands(t);
        bind_greet_commands(t);
      },
      "command `greet` is bound twice");
}

}  // namespace
}  // namespace nuvek::ipc

namespace nuvek::ipc {
namespace {

TEST(Dispatch, ACommandWithoutArgumentsRunsWhateverTheBodyHolds) {
  auto table = std::make_shared<CommandTable>();
  table->bind_sync("speech_get_active", [](CommandContext&) -> CommandResult { return Json::array(); });
  table->bind_sync("speech_download",
                   [](CommandContext& c) -> CommandResult { return Json(c.arg<std::string>("modelId")); });
  // No runtime is needed, because both bound commands are synchronous and reply before dispatch()
  // returns. That is also why run can read seen straight after the call.
  Dispatcher dispatcher(table, nullptr);
  auto run = [&](std::string name, CommandBody body) {
    std::optional<CommandResult> seen;
    bool ours = dispatcher.dispatch(CommandRequest{name, std::move(body), "main", platform::AppHandle(nullptr),
                                                   CommandReply(name, [&](CommandResult r) { seen = std::move(r); })});
    EXPECT_TRUE(ours);
    return seen.value();
  };
  // The body is not looked at unless an argument is asked for, so null, an array and raw bytes do
  // as well as an object. The same kind of bytes body fails below, where modelId is read.
  for (CommandBody body : {CommandBody(Json::object()), CommandBody(Json(nullptr)), CommandBody(Json::array({1})),
                           CommandBody(RawBytes{{0xff}})}) {
    EXPECT_EQ(run("speech_get_active", body), CommandResult(Json::array()));
  }
  EXPECT_EQ(
      run("speech_download", RawBytes{{1}}),
      error_text("invalid args `modelId` for command `speech_download`: command speech_download expected a value for "
                 "key modelId but the IPC call used a bytes payload"));
  // A name that is not ours is dropped without a reply, for the shell to answer.
  bool replied = false;
  EXPECT_FALSE(
      dispatcher.dispatch(CommandRequest{"speech_model", Json::object(), "main", platform::AppHandle(nullptr),
                                         CommandReply("speech_model", [&](CommandResult) { replied = true; })}));
  EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace nuvek::ipc
