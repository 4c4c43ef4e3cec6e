// The dictionary and snippet commands pushing through the real event-log clients, registered as start-up
// registers them, to a stand-in service.
#include "synced_commands.hpp"

#include "strings/utf8.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

namespace nuvek::sync::test {
namespace {

TEST_F(SyncedCommands, ADictionaryAddIsSentAndLeavesTheCursor) {
  account_.sign_in("tok-1");
  ServiceTestServer server({{200, R"({"applied": 1, "last_event_id": 1})"}});
  start(server);
  auto added = call("dictionary_add", {{"text", "Nuvek"}, {"replacement", nullptr}});
  ASSERT_TRUE(added) << added.error().dump();
  const std::string id = added->at("id").get<std::string>();

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/dictionary/events");
  EXPECT_EQ(seen[0].body, R"({"events":[{"op":"add","id":")" + id + R"(","text":"Nuvek","is_auto_learned":false}]})");
  EXPECT_EQ(settings_.get_i64(dict_cursor_key(kAda)), std::nullopt) << "only pulls move the cursor";
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(logged_.empty()) << logged_;
}

TEST_F(SyncedCommands, SignedOutChangesStayLocalAndTheFailedPushIsLogged) {
  ServiceTestServer server;
  start(server);
  auto added = call("snippets_add", {{"name", "sig"}, {"content", "Bob"}, {"localOnly", false}});
  ASSERT_TRUE(added) << added.error().dump();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(logged_.find("snippets_add sync push failed: api: no auth session"), std::string::npos) << logged_;
  auto listed = call("snippets_list", ipc::Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// ------------------------------------------------------------------------------------------------- outbox

TEST_F(SyncedCommands, AChangeRefusedForNowIsQueuedAndReachesTheServiceAtTheNextFlushOnce) {
  account_.sign_in();
  ServiceTestServer server({{503, "busy"}, {200, applied(1, 1)}, {200, R"({"events": [], "last_event_id": 1})"}});
  start(server);
  const auto id = add("Nuvek");
  EXPECT_NE(logged_.find("dictionary_add sync push failed: api: status 503: busy"), std::string::npos) << logged_;
  EXPECT_EQ(queued(), std::vector<std::string>{"0 api: status 503: busy"}) << "a command's flush does not count";
  EXPECT_EQ(call("dictionary_list", ipc::Json::object())->size(), 1u) << "the change stands";

  ASSERT_TRUE(pull()) << "the cycle flushes first";
  EXPECT_EQ(posted_ids(server), (std::vector<std::vector<std::string>>{{id}, {id}}));
  EXPECT_EQ(server.requests().at(2).method, "GET");
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(flush());
  EXPECT_EQ(server.requests().size(), 3u) << "an empty outbox sends nothing";
}

// A device offline for days, or signed out, loses nothing: neither counts towards the limit.
TEST_F(SyncedCommands, TransportFailuresAndASignedOutSessionNeverCount) {
  account_.sign_in();
  std::string closed;
  {
    ServiceTestServer gone;
    closed = gone.base_url();
  }
  start(closed);
  add("offline");
  auto many = [this]() -> asio::awaitable<int> {
    int failed = 0;
    for (int i = 0; i < 2000; ++i) {
      auto flushing = dict_->flush(std::string(kAda), FlushAttempt::Counted);
      auto r = co_await std::move(flushing);
      if (!r && r.error().display().starts_with("api: http: ")) ++failed;
    }
    co_return failed;
  };
  EXPECT_EQ(runtime_->block_on(many), 2000);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_TRUE(queued()[0].starts_with("0 api: http: ")) << queued()[0];

  account_.session.clear();
  auto signed_out = flush();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().display(), "api: no auth session");
  EXPECT_EQ(queued(), std::vector<std::string>{"0 api: no auth session"});
}

// What the service refuses for now stays, and in a flush that took nothing nothing counts. A batch it refuses for
// what the events are (another 4xx than 401, 408 and 429) or fails on (a 5xx) is narrowed down to single events,
// kept with their errors; with nothing taken after them none is shown to be at fault, so none waits aside and none
// is dropped. A 2xx took the batch even when its answer does not read: sending it again would record the changes
// twice.
TEST_F(SyncedCommands, EachAnswerOfTheServiceKeepsOrTakesTheBatch) {
  struct Case {
    int status;
    const char* body;
    bool kept;
    int attempts;
    int requests;         // the POSTs of the flush
    const char* refusal;  // each entry's, as stored; "-" when the batch is not kept
    const char* warning;  // for a batch that is not kept, or whose entries wait aside
  };
  const std::vector<Case> cases = {
      {400, "no", true, 0, 3, "0", ""},
      {404, "no", true, 0, 3, "0", ""},
      {413, "no", true, 0, 3, "0", ""},
      {422, "no", true, 0, 3, "0", ""},
      {200, "<html>", false, 0, 1, "-",
       "the service took 2 queued dictionary events but its answer did not read: api: decode: "},
      {200, R"({"applied": 2})", false, 0, 1, "-",
       "the service took 2 queued dictionary events but its answer did not read: api: decode: missing field"},
      {401, "no", true, 0, 1, "0", ""},
      {301, "moved", true, 0, 1, "0", ""},
      {307, "moved", true, 0, 1, "0", ""},
      {408, "no", true, 0, 1, "0", ""},
      {429, "no", true, 0, 1, "0", ""},
      {500, "no", true, 0, 3, "0", ""},
      {503, "no", true, 0, 3, "0", ""}};
  ServiceTestServer server;
  start(server);
  for (const auto& c : cases) {
    account_.sign_in();
    exec_clear();
    enqueue(2);
    logged_.clear();
    server.script({{c.status, c.body, c.status == 200 ? "application/json" : "text/plain"}});
    const auto before = server.requests().size();
    auto r = flush();
    EXPECT_EQ(server.requests().size() - before, static_cast<size_t>(c.requests)) << c.status;
    if (c.kept) {
      EXPECT_FALSE(r) << c.status;
      ASSERT_EQ(queued().size(), 2u) << c.status;
      const std::string error =
          c.status == 401 ? "api: unauthorized (401)" : "api: status " + std::to_string(c.status) + ": " + c.body;
      for (const auto& q : queued()) EXPECT_EQ(q, std::to_string(c.attempts) + " " + error) << c.status;
      EXPECT_EQ(column(db_, "SELECT refusal FROM sync_outbox"), std::vector<std::string>(2, c.refusal)) << c.status;
    } else {
      EXPECT_TRUE(r) << c.status << " " << c.body;
      EXPECT_TRUE(queued().empty()) << c.status << " " << c.body;
    }
    if (*c.warning) {
      EXPECT_NE(logged_.find(c.warning), std::string::npos) << logged_;
    }
    EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;
  }
  const auto posts = server.requests().size();
  exec_clear();
  enqueue(1);
  server.script({{503, "busy"}});
  EXPECT_FALSE(flush(FlushAttempt::Uncounted));
  EXPECT_EQ(queued(), std::vector<std::string>{"0 api: status 503: busy"}) << "a command's flush never counts";
  EXPECT_EQ(server.requests().size(), posts + 1);
}

// Refused in a day of pull cycles in which the service took events sent after it, an entry is dropped with a
// warning that names it, the status and the cycles: one the service fails on (a 5xx to every batch that holds
// it), and one waiting aside that it refuses again (422). A batch it asks to be sent later (429) after it took the
// batch before counts nothing: it says nothing of the events.
TEST_F(SyncedCommands, AnEntryRefusedForADayIsDroppedWithAWarning) {
  struct Case {
    int queued;
    bool aside;  // the entry left over waits aside, refused with 422
    std::vector<Answer> answers;
    const char* warning;  // none: nothing is dropped
  };
  const std::vector<Case> cases = {
      {2,
       false,
       {{503, "busy"}, {503, "busy"}, {200, applied(1, 1)}},
       " the service refused on its own with status 503 in 1440 pull cycles: api: status 503: busy"},
      {2,
       true,
       {{422, "no"}, {200, applied(1, 1)}},
       " the service refused on its own with status 422 in 1440 pull cycles: api: status 422: no"},
      {501, false, {{200, applied(500, 500)}, {429, "slow down"}}, nullptr},
  };
  account_.sign_in();
  ServiceTestServer server;
  start(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    exec_clear();
    logged_.clear();
    enqueue(c.queued);
    // The entry that is left over, refused in all but one of a day's cycles.
    const auto spent = column(db_, "SELECT max(seq) FROM sync_outbox")[0];
    const auto first = column(db_, "SELECT min(seq) FROM sync_outbox")[0];
    const auto left = c.queued == 2 && !c.aside ? first : spent;
    db::testing::exec(db_, "UPDATE sync_outbox SET attempts = " + std::to_string(kMaxOutboxAttempts - 1) +
                               (c.aside ? ", refusal = 422" : "") + " WHERE seq = " + left);
    if (c.aside) {
      // What a pull showed of the service's state meanwhile: the list shows it once the user's change is dropped.
      const auto id = column(db_, "SELECT entry_id FROM sync_outbox WHERE seq = " + left)[0];
      ASSERT_TRUE(db::upsert_dictionary_entry(db_, db::testing::entry(id, std::string(kAda), "mine")));
      db::testing::exec(db_, "UPDATE sync_outbox SET remote = '{\"event_id\":5,\"op\":\"edit\",\"id\":\"" + id +
                                 "\",\"text\":\"theirs\"}' WHERE seq = " + left);
    }
    server.script(c.answers);
    flush();
    if (c.aside) {
      const auto id = std::string("e1001");
      auto row = db::get_dictionary_entry(db_, kAda, id);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->text, "theirs");
    }
    if (c.warning) {
      EXPECT_TRUE(queued().empty()) << queued().size();
      EXPECT_NE(logged_.find("dropped queued dictionary event " + left + c.warning), std::string::npos) << logged_;
    } else {
      EXPECT_EQ(queued(),
                std::vector<std::string>{std::to_string(kMaxOutboxAttempts - 1) + " api: status 429: slow down"});
      EXPECT_EQ(logged_.find("dropped"), std::string::npos) << logged_;
    }
  }
}

TEST_F(SyncedCommands, SixHundredQueuedEntriesGoInTwoRequestsInOrder) {
  account_.sign_in();
  ServiceTestServer server({{200, applied(500, 500)}, {200, applied(100, 600)}});
  start(server);
  enqueue(600);
  ASSERT_TRUE(flush());
  auto posts = posted_ids(server);
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[0].size(), kFlushBatchSize);
  ASSERT_EQ(posts[1].size(), 100u);
  std::vector<std::string> all = posts[0];
  all.insert(all.end(), posts[1].begin(), posts[1].end());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], fmt::format("e{}", 1000 + i)) << i;
  EXPECT_TRUE(queued().empty());
}

// Flushes take turns: the second command's flush waits for the first, so no entry is sent twice.
TEST_F(SyncedCommands, TwoCommandsAtOnceSendEachEntryOnceInOrder) {
  account_.sign_in();
  ServiceTestServer server;
  // The first request waits until the second change is queued, so the two flushes overlap.
  server.script({{200, applied(1, 1), "application/json", false, false,
                  [this] { ASSERT_TRUE(api::test::eventually([&] { return queued().size() == 2; })); }},
                 {200, applied(1, 2)}});
  start(server);
  std::string first;
  auto one = std::async(std::launch::async, [&] { first = add("one"); });
  ASSERT_TRUE(api::test::eventually([&] { return server.requests().size() == 1; }));
  const auto second = add("two");
  one.get();
  EXPECT_EQ(posted_ids(server), (std::vector<std::vector<std::string>>{{first}, {second}}));
  EXPECT_TRUE(queued().empty());
}

// ------------------------------------------------------------------------------------------------- cursor

TEST_F(SyncedCommands, APushAnswerClaimingMoreThanWasSentLeavesTheCursor) {
  account_.sign_in();
  ASSERT_TRUE(settings_.set_i64(dict_cursor_key(kAda), 40));
  ServiceTestServer server({{200, applied(10, 46)}, {200, R"({"events": [], "last_event_id": 46})"}});
  start(server);
  add("w");
  EXPECT_EQ(settings_.get_i64(dict_cursor_key(kAda)), 40);
  ASSERT_TRUE(pull());
  EXPECT_EQ(server.requests().at(1).target, "/v1/dictionary/events?since_id=40");
  EXPECT_EQ(settings_.get_i64(dict_cursor_key(kAda)), 46);
}

// A pull that starts while an edit's flush is out waits for it, then brings the service's latest events: the row
// ends as the service has it, and the other device's event before ours is not skipped.
TEST_F(SyncedCommands, APullDuringAnEditsFlushConvergesOnTheServicesLatestEvent) {
  account_.sign_in();
  ASSERT_TRUE(settings_.set_i64(dict_cursor_key(kAda), 40));
  ServiceTestServer server({{200, applied(1, 1)}});
  start(server);
  const auto id = add("word");

  std::promise<void> pull_started;
  auto started = pull_started.get_future().share();
  const std::string page = R"({"events": [)"
                           R"({"event_id": 41, "op": "edit", "id": ")" +
                           id +
                           R"(", "text": "theirs", "timestamp": "t"},)"
                           R"({"event_id": 42, "op": "edit", "id": ")" +
                           id +
                           R"(", "text": "mine", "timestamp": "t"})"
                           R"(], "last_event_id": 42})";
  server.script({{200, applied(1, 42), "application/json", false, false, [started] { started.wait(); }}, {200, page}});
  auto edit = std::async(std::launch::async, [&] {
    return call("dictionary_edit", {{"id", id}, {"text", "mine"}, {"replacement", nullptr}});
  });
  ASSERT_TRUE(api::test::eventually([&] { return server.requests().size() == 2; })) << "the edit's POST is out";
  auto pulled = std::async(std::launch::async, [&] { return pull(); });
  pull_started.set_value();
  EXPECT_TRUE(edit.get());
  ASSERT_TRUE(pulled.get());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/v1/dictionary/events?since_id=40");
  auto row = db::get_dictionary_entry(db_, kAda, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text, "mine");
  EXPECT_EQ((*row)->event_id, 42);
  EXPECT_EQ(settings_.get_i64(dict_cursor_key(kAda)), 42);
}

// The change and its event are on disk before anything is sent: a process that ends while its flush is out
// leaves the entry for the next start, which sends it.
TEST_F(SyncedCommands, AQueuedChangeSurvivesTheEndOfTheProcessAndIsSentAfterTheRestart) {
  account_.sign_in();
  auto held = std::make_unique<ServiceTestServer>(std::vector<Answer>{{200, "{}", "application/json", true}});
  start(*held);
  auto pending = std::async(std::launch::async, [&] {
    return call("snippets_add", {{"name", "sig"}, {"content", "Ada"}, {"localOnly", false}});
  });
  ASSERT_TRUE(api::test::eventually([&] { return held->requests().size() == 1; }));

  // The next start: a new connection to the same file, new clients.
  auto reopened = db::open_database_file(dir_.root() / "nuvek.db");
  ASSERT_TRUE(reopened) << reopened.error().display();
  ServiceTestServer after({{200, applied(1, 1)}});
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  SnippetSync restarted(settings_, account_.session, api::test::client_for(after.base_url(), account_, rt), *reopened);
  ASSERT_EQ(db::list_outbox(*reopened, db::kSnippetsCollection, kAda, 10)->size(), 1u);
  ASSERT_TRUE(rt.block_on(restarted.flush(std::string(kAda))));
  ASSERT_EQ(after.requests().size(), 1u);
  EXPECT_EQ(after.requests()[0].target, "/v1/snippets/events");
  EXPECT_NE(after.requests()[0].body.find(R"("op":"add")"), std::string::npos) << after.requests()[0].body;
  EXPECT_TRUE(db::list_outbox(*reopened, db::kSnippetsCollection, kAda, 10)->empty());

  held.reset();  // the first process's request ends with a failure; the entry is gone already
  EXPECT_TRUE(pending.get());
  rt.shutdown();
}

// ------------------------------------------------------------------------------------------ account rows

// The "delete" that tells the service and the other devices to drop a snippet switched to local-only comes back
// with the next pull; this device keeps the snippet as it is.
TEST_F(AccountRows, ASnippetSwitchedToLocalOnlySurvivesItsOwnDeleteComingBack) {
  sign_in_as("ada@example.com");
  start(service_.base_url());
  const auto added = ok("snippets_add", {{"name", "sig"}, {"content", "Best regards, Ada"}, {"localOnly", false}});
  const std::string id = added.at("id").get<std::string>();
  ASSERT_TRUE(pull_snippets());
  ok("snippets_edit", {{"id", id}, {"name", "sig"}, {"content", "Best regards, Ada"}, {"localOnly", true}});
  EXPECT_EQ(service_.live("ada@example.com", "snippets").count(id), 0u) << "the service dropped it";
  EXPECT_EQ(service_.events("ada@example.com", "snippets").back().at("op"), "delete");

  ASSERT_TRUE(pull_snippets());
  ASSERT_TRUE(pull_snippets());
  auto listed = ok("snippets_list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("id"), id);
  EXPECT_EQ(listed[0].at("name"), "sig");
  EXPECT_EQ(listed[0].at("content"), "Best regards, Ada");
  EXPECT_EQ(listed[0].at("local_only"), true);
  EXPECT_TRUE(logged_.empty()) << logged_;
}

// A delete of an id this account has no row for is still sent (the entry may live on the service); when it comes
// back with this account's pull it must not reach the row of the account that owns that id on this device.
TEST_F(AccountRows, AnotherAccountsDeleteOfAnIdNeverReachesTheOwnersRow) {
  sign_in_as("bob@example.com");
  start(service_.base_url());
  const std::string id = add("Bob's word");
  ASSERT_TRUE(pull());
  ok("auth_sign_out");

  sign_in_as("ada@example.com");
  ok("dictionary_delete", {{"id", id}});
  EXPECT_EQ(service_.events("ada@example.com", "dictionary").back().at("op"), "delete");
  ASSERT_TRUE(pull());
  EXPECT_TRUE(ok("dictionary_list").empty());

  sign_in_as("bob@example.com");
  ASSERT_TRUE(pull());
  auto listed = ok("dictionary_list");
  EXPECT_EQ(ids(listed), std::vector<std::string>{id});
  EXPECT_EQ(listed[0].at("text"), "Bob's word");
  EXPECT_EQ(service_.live("bob@example.com", "dictionary").count(id), 1u);
}

// A batch too large for the service is halved until it fits; one entry still too large waits aside with its
// error and a warning that names it, and the rest go on in order.
TEST_F(AccountRows, ABatchTooLargeIsSplitAndEverythingElseArrivesInOrder) {
  sign_in_as(std::string(kAda));
  start(service_.base_url());
  service_.refuse([](const api::test::Seen& seen, const api::Json& body) -> std::optional<Answer> {
    if (seen.method != "POST") return std::nullopt;
    const auto& events = body.at("events");
    if (events.size() > 100) return Answer{413, "request entity too large", "text/plain"};
    for (const auto& e : events)
      if (e.at("id") == "e1300") return Answer{413, "request entity too large", "text/plain"};
    return std::nullopt;
  });
  enqueue(600);
  const auto last = column(db_, "SELECT seq FROM sync_outbox WHERE entry_id = 'e1300'")[0];
  ASSERT_TRUE(flush());

  std::vector<std::string> arrived;
  for (const auto& batch : service_.accepted_batches("dictionary")) {
    EXPECT_LE(batch.size(), 100u);
    for (const auto& e : batch) arrived.push_back(e.at("id").get<std::string>());
  }
  ASSERT_EQ(arrived.size(), 599u);
  for (size_t i = 0; i < arrived.size(); ++i) ASSERT_EQ(arrived[i], fmt::format("e{}", 1000 + i + (i >= 300))) << i;
  EXPECT_EQ(service_.events(std::string(kAda), "dictionary").size(), 599u);
  EXPECT_EQ(column(db_, "SELECT seq || ' ' || refusal FROM sync_outbox"), std::vector<std::string>{last + " 413"});
  EXPECT_EQ(queued(), std::vector<std::string>{"1 api: status 413: request entity too large"})
      << "refused on its own while events sent after it went: a pull cycle's refusal counts";
  EXPECT_NE(logged_.find("the service refused queued dictionary event " + last +
                         " on its own with status 413; it waits aside and the events behind it go on: "
                         "api: status 413: request entity too large"),
            std::string::npos)
      << logged_;

  // Without the one entry it cannot take, the same 600 go through whole.
  service_.refuse([](const api::test::Seen& seen, const api::Json& body) -> std::optional<Answer> {
    if (seen.method == "POST" && body.at("events").size() > 100) return Answer{413, "too large", "text/plain"};
    return std::nullopt;
  });
  exec_clear();
  enqueue(600);
  ASSERT_TRUE(flush());
  EXPECT_EQ(service_.events(std::string(kAda), "dictionary").size(), 599u + 600u);
  EXPECT_TRUE(queued().empty());
}

int count_outbox_writes(unsigned, void* context, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql && (std::string_view(sql).starts_with("UPDATE sync_outbox") ||
              std::string_view(sql).starts_with("DELETE FROM sync_outbox")))
    ++*static_cast<int*>(context);
  return 0;
}

// The service's error body can be of any size: what is kept with the entries and what is logged stays within the
// bound, and a failed flush writes the error once a request, not once per entry.
TEST_F(AccountRows, AHugeErrorBodyIsKeptAndLoggedBoundedAndWrittenOncePerFlush) {
  sign_in_as(std::string(kAda));
  start(service_.base_url());
  std::string huge;
  while (huge.size() < 512 * 1024) huge += "\xC3\xA9rreur ";  // two-byte characters, so a cut could split one
  service_.refuse([huge](const api::test::Seen& seen, const api::Json&) -> std::optional<Answer> {
    if (seen.method == "POST") return Answer{503, huge, "text/plain"};
    return std::nullopt;
  });
  enqueue(19);
  add("the twentieth");  // a command's flush, logged
  int writes = 0;
  const size_t posts = dictionary_requests("POST");
  db_.with_conn([&](sqlite3* conn) { return sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, count_outbox_writes, &writes); });
  EXPECT_FALSE(flush());
  db_.with_conn([](sqlite3* conn) { return sqlite3_trace_v2(conn, 0, nullptr, nullptr); });
  // The batch is narrowed down in case one event is at fault, until the service has failed on a few alike.
  EXPECT_EQ(static_cast<size_t>(writes), dictionary_requests("POST") - posts) << "one statement a failed request";
  EXPECT_LT(writes, 10) << "not one an entry";

  const size_t bound = strings::kPeerTextLimit + 64;  // the text and its marker
  // Bounded once, where the body came in: the first 1024 bytes (128 whole "érreur "), and a marker that counts
  // the rest of the body as the service sent it.
  const std::string stored =
      "api: status 503: " + huge.substr(0, 1024) + " \u2026 [" + std::to_string(huge.size() - 1024) + " more bytes]";
  const auto errors = column(db_, "SELECT last_error FROM sync_outbox ORDER BY seq");
  ASSERT_EQ(errors.size(), 20u);
  for (const auto& e : errors) {
    EXPECT_LE(e.size(), bound);
    EXPECT_EQ(e, stored) << e.substr(e.size() > 60 ? e.size() - 60 : 0);
  }
  EXPECT_NE(logged_.find("dictionary_add sync push failed: " + stored + "\n"), std::string::npos);
  std::istringstream lines(logged_);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), bound + 200) << line.substr(0, 80);
}

// Busy editing while the service is down sends every change right away, but neither the commands' flushes nor a
// cycle in which the service takes nothing count towards the limit; a pull cycle counts once, however many
// commands run in it, and only when the service took other events in it.
TEST_F(AccountRows, AttemptsCountOncePerPullCycleHoweverManyCommandsRun) {
  sign_in_as(std::string(kAda));
  start(service_.base_url());
  service_.refuse([](const api::test::Seen& seen, const api::Json&) -> std::optional<Answer> {
    if (seen.method == "POST") return Answer{503, "busy", "text/plain"};
    return std::nullopt;
  });
  start_loop();
  for (int i = 0; i < 30; ++i) add(fmt::format("w{}", i));
  EXPECT_EQ(queued(), std::vector<std::string>(30, "0 api: status 503: busy"));
  minute();
  minute();
  EXPECT_EQ(queued(), std::vector<std::string>(30, "0 api: status 503: busy")) << "the service took nothing";
  EXPECT_NE(logged_.find("dictionary sync_pull failed: api: status 503: busy"), std::string::npos) << logged_;

  // The service takes everything but "w0" again.
  service_.refuse([](const api::test::Seen& seen, const nlohmann::json& body) -> std::optional<Answer> {
    if (seen.method != "POST") return std::nullopt;
    for (const auto& e : body.at("events"))
      if (e.value("text", "") == "w0") return Answer{503, "busy", "text/plain"};
    return std::nullopt;
  });
  for (int i = 0; i < 5; ++i) add(fmt::format("v{}", i));
  EXPECT_EQ(queued(), std::vector<std::string>{"0 api: status 503: busy"}) << "the commands' flushes never count";
  enqueue(1);  // a change the next cycle sends
  minute();
  EXPECT_EQ(queued(), std::vector<std::string>{"1 api: status 503: busy"});
  minute();
  EXPECT_EQ(queued(), std::vector<std::string>{"1 api: status 503: busy"}) << "nothing else was taken";

  service_.refuse({});
  minute();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(service_.live(std::string(kAda), "dictionary").size(), 36u);
}

// A flush or a pull speaks for one account from its start: when the user signs out and in as someone else while
// a request is out, nothing of the first account goes with the second's token (neither the flush's next request
// nor a command's flush that waited for its turn), and nothing pulled with the second's token is stored as the
// first's rows. What was not sent stays queued for the first account and goes once it is back.
TEST_F(AccountRows, AFlushOrPullOutWhileTheAccountChangesSpeaksOnlyForItsAccount) {
  const std::string bob = "bob@example.com";
  start(service_.base_url());
  auto sign_in = [this](const std::string& email) { ok("auth_sign_in_email", {{"email", email}, {"password", "pw"}}); };
  auto switch_to = [&](const std::string& email) {
    ok("auth_sign_out");
    sign_in(email);
  };
  auto posts_to_dictionary = [](const api::test::Seen& seen) {
    return seen.method == "POST" && seen.target == kDictEventsPath;
  };
  // What other devices of the two accounts sent.
  auto elsewhere = [](const std::string& id) {
    return nlohmann::json::array({nlohmann::json{{"op", "add"}, {"id", id}, {"text", id}}});
  };
  service_.record(std::string(kAda), "dictionary", elsewhere("ada-elsewhere"));
  service_.record(bob, "dictionary", elsewhere("bob-elsewhere"));
  sign_in(std::string(kAda));

  // A command's push is out; two more changes of Ada's wait for the flush turn; the user becomes Bob.
  service_.hold(posts_to_dictionary);
  std::vector<std::string> adas(3);
  auto first = std::async(std::launch::async, [&] { adas[0] = add("ada one"); });
  ASSERT_TRUE(api::test::eventually([&] { return service_.holding() == 1; }));
  auto second = std::async(std::launch::async, [&] { adas[1] = add("ada two"); });
  auto third = std::async(std::launch::async, [&] { adas[2] = add("ada three"); });
  ASSERT_TRUE(api::test::eventually([&] { return queued().size() == 3; }));
  switch_to(bob);
  service_.release();
  first.get();
  second.get();
  third.get();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"ada-elsewhere", adas[0]})) << "sent before the account changed";
  EXPECT_EQ(recorded(bob), std::vector<std::string>{"bob-elsewhere"});
  EXPECT_EQ(column(db_, "SELECT user_id FROM sync_outbox"), std::vector<std::string>(2, std::string(kAda)));
  // The two waited at once: in whichever order they were queued.
  const auto waiting = column(db_, "SELECT json_extract(body, '$.id') FROM sync_outbox ORDER BY seq");
  EXPECT_NE(logged_.find("dictionary_add sync push failed: api: no auth session"), std::string::npos) << logged_;

  // Ada again: her pull cycle's flush has its batch out, which the service fails on, and the user becomes Bob:
  // the cycle ends before the halves of the batch and before its pull.
  switch_to(std::string(kAda));
  service_.refuse([](const api::test::Seen& seen, const nlohmann::json& body) -> std::optional<Answer> {
    if (seen.method == "POST" && seen.target == kDictEventsPath && body.at("events").size() > 1)
      return Answer{500, "oops", "text/plain"};
    return std::nullopt;
  });
  service_.hold(posts_to_dictionary);
  start_loop();
  const size_t gets = dictionary_requests("GET");
  clock_->advance(kPullInterval);
  ASSERT_TRUE(api::test::eventually([&] { return service_.holding() == 1; }));
  const size_t posts = dictionary_requests("POST");
  switch_to(bob);
  service_.release();
  ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1; }));
  EXPECT_EQ(dictionary_requests("POST"), posts) << "the flush's next request was not sent";
  EXPECT_EQ(dictionary_requests("GET"), gets) << "nor the cycle's pull";
  EXPECT_EQ(queued().size(), 2u);

  // Bob's own cycle pulls Bob's log as Bob's rows.
  minute();
  EXPECT_EQ(column(db_, "SELECT user_id || ' ' || id FROM dictionary_entries WHERE id LIKE '%elsewhere' ORDER BY id"),
            std::vector<std::string>{bob + " bob-elsewhere"});
  EXPECT_EQ(queued().size(), 2u) << "Ada's changes are not Bob's to send";

  // Every request that carried Bob's token spoke for Bob only.
  for (const auto& seen : service_.requests()) {
    if (seen.header("authorization") != "Bearer " + api::test::EventLogService::token_for(bob)) continue;
    if (seen.method != "POST" || seen.target != kDictEventsPath) continue;
    for (const auto& e : api::Json::parse(seen.body).at("events"))
      EXPECT_EQ(std::find(adas.begin(), adas.end(), e.at("id").get<std::string>()), adas.end()) << seen.body;
  }

  // Ada back: what waited for her arrives, and her pull stores her rows.
  service_.refuse({});
  switch_to(std::string(kAda));
  minute();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"ada-elsewhere", adas[0], waiting.at(0), waiting.at(1)}));
  minute();
  EXPECT_EQ(column(db_, "SELECT user_id || ' ' || id FROM dictionary_entries WHERE id LIKE '%elsewhere' ORDER BY id"),
            (std::vector<std::string>{std::string(kAda) + " ada-elsewhere", bob + " bob-elsewhere"}));
  EXPECT_EQ(column(db_, "SELECT count(*) FROM dictionary_entries WHERE user_id = '" + bob + "'")[0], "1");
}

// However the address is typed at sign-in, it names one account: its queued changes and rows are found again.
TEST_F(AccountRows, AnAddressTypedWithOtherCapitalsIsTheSameAccount) {
  start(service_.base_url());
  auto signed_in = ok("auth_sign_in_email", {{"email", "Ada@Example.com"}, {"password", "pw"}});
  EXPECT_EQ(signed_in.at("user").at("email"), "ada@example.com");
  const auto kept = ok("snippets_add", {{"name", "home"}, {"content", "Street 2"}, {"localOnly", true}});
  service_.refuse([](const api::test::Seen& seen, const api::Json&) -> std::optional<Answer> {
    if (seen.method == "POST" && seen.target.starts_with("/v1/dictionary")) return Answer{503, "down", "text/plain"};
    return std::nullopt;
  });
  const std::string id = add("offline word");
  ASSERT_EQ(queued().size(), 1u);
  ok("auth_sign_out");

  service_.refuse({});
  ok("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "pw"}});
  ASSERT_TRUE(pull());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(service_.live("ada@example.com", "dictionary").count(id), 1u) << "the change reached the service";
  EXPECT_EQ(ids(ok("dictionary_list")), std::vector<std::string>{id});
  EXPECT_EQ(ids(ok("snippets_list")), std::vector<std::string>{kept.at("id").get<std::string>()});
}

// The service's sign-in answer may name the account's address itself: a blank one names no account, and the
// typed address, folded, is the id; any other is folded too. Every sign-in reaches the same rows and log.
TEST_F(AccountRows, ASignInAnswerWithABlankAddressNamesTheTypedAccount) {
  start(service_.base_url());
  const std::vector<std::optional<std::string>> answered = {"", "   ", std::nullopt, "ADA@example.COM"};
  std::vector<std::string> added;
  for (const auto& email : answered) {
    SCOPED_TRACE(email.value_or("(none)"));
    service_.refuse([email](const api::test::Seen& seen, const api::Json&) -> std::optional<Answer> {
      if (seen.target != "/v1/auth/email/login") return std::nullopt;
      api::Json reply{{"session_token", api::test::EventLogService::token_for(std::string(kAda))},
                      {"expires_at", "2099-01-01T00:00:00Z"}};
      if (email) reply["email"] = *email;
      return Answer{200, reply.dump()};
    });
    auto signed_in = ok("auth_sign_in_email", {{"email", "Ada@Example.com"}, {"password", "pw"}});
    EXPECT_EQ(signed_in.at("user").at("email"), kAda);
    added.push_back(add("word " + std::to_string(added.size())));
    EXPECT_EQ(ids(ok("dictionary_list")), added);
    EXPECT_EQ(column(db_, "SELECT DISTINCT user_id FROM dictionary_entries"),
              std::vector<std::string>{std::string(kAda)});
    EXPECT_EQ(service_.live(std::string(kAda), "dictionary").count(added.back()), 1u);
    ok("auth_sign_out");
  }
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace nuvek::sync::test
