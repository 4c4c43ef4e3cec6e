// The dictionary and snippet commands pushing through the real event-log clients, registered as start-up
// registers them, to a stand-in service.
#include "synced_commands.hpp"

#include "strings/utf8.hpp"

#include <sqlite3.h>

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

// What the service refuses for now stays, and only its refusals that may succeed later (408, 429, 5xx) count. A
// batch it refuses for what the events are (another 4xx than 401, 408 and 429) is narrowed down to the events
// it refuses, which wait aside, kept with their errors; none is dropped. A 2xx took the batch even when its
// answer does not read: sending it again would record the changes twice.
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
      {400, "no", true, 0, 3, "1",
       "on its own with status 400; it waits aside and the events behind it go on: "
       "api: status 400: no"},
      {404, "no", true, 0, 3, "1", "on its own with status 404; it waits aside"},
      {413, "no", true, 0, 3, "1", "on its own with status 413; it waits aside"},
      {422, "no", true, 0, 3, "1", "on its own with status 422; it waits aside"},
      {200, "<html>", false, 0, 1, "-",
       "the service took 2 queued dictionary events but its answer did not read: api: decode: "},
      {200, R"({"applied": 2})", false, 0, 1, "-",
       "the service took 2 queued dictionary events but its answer did not read: api: decode: missing field"},
      {401, "no", true, 0, 1, "0", ""},
      {301, "moved", true, 0, 1, "0", ""},
      {307, "moved", true, 0, 1, "0", ""},
      {408, "no", true, 1, 1, "0", ""},
      {429, "no", true, 1, 1, "0", ""},
      {500, "no", true, 1, 1, "0", ""},
      {503, "no", true, 1, 1, "0", ""}};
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

TEST_F(SyncedCommands, AnEntryRefusedForADayIsDroppedWithAWarning) {
  account_.sign_in();
  ServiceTestServer server({{503, "busy"}});
  start(server);
  enqueue(2);
  db::testing::exec(db_, "UPDATE sync_outbox SET attempts = " + std::to_string(kMaxOutboxAttempts - 1) +
                             " WHERE seq = (SELECT min(seq) FROM sync_outbox)");
  const auto first = column(db_, "SELECT min(seq) FROM sync_outbox")[0];
  ASSERT_FALSE(flush());
  EXPECT_EQ(queued(), std::vector<std::string>{"1 api: status 503: busy"});
  EXPECT_NE(logged_.find("dropped queued dictionary event " + first + " after 1440 attempts: api: status 503: busy"),
            std::string::npos)
      << logged_;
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
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], "e" + std::to_string(1000 + i)) << i;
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
      if (e.at("id") == "e1599") return Answer{413, "request entity too large", "text/plain"};
    return std::nullopt;
  });
  enqueue(600);
  const auto last = column(db_, "SELECT max(seq) FROM sync_outbox")[0];
  ASSERT_TRUE(flush());

  std::vector<std::string> arrived;
  for (const auto& batch : service_.accepted_batches("dictionary")) {
    EXPECT_LE(batch.size(), 100u);
    for (const auto& e : batch) arrived.push_back(e.at("id").get<std::string>());
  }
  ASSERT_EQ(arrived.size(), 599u);
  for (size_t i = 0; i < arrived.size(); ++i) ASSERT_EQ(arrived[i], "e" + std::to_string(1000 + i)) << i;
  EXPECT_EQ(service_.events(std::string(kAda), "dictionary").size(), 599u);
  EXPECT_EQ(column(db_, "SELECT seq || ' ' || refusal FROM sync_outbox"), std::vector<std::string>{last + " 2"});
  EXPECT_EQ(queued(), std::vector<std::string>{"1 api: status 413: request entity too large"})
      << "refused on its own while the others went: a pull cycle's refusal counts";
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
// bound, and a failed flush writes the error once, not once per entry.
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
  db_.with_conn([&](sqlite3* conn) { return sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, count_outbox_writes, &writes); });
  EXPECT_FALSE(flush());
  db_.with_conn([](sqlite3* conn) { return sqlite3_trace_v2(conn, 0, nullptr, nullptr); });
  EXPECT_EQ(writes, 1) << "one statement for the whole batch";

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

// Busy editing while the service is down sends every change right away, but only the pull loop's cycles count
// towards the limit: a day of refusals is a day, not a few hundred commands.
TEST_F(AccountRows, AttemptsCountOncePerPullCycleHoweverManyCommandsRun) {
  sign_in_as(std::string(kAda));
  start(service_.base_url());
  service_.refuse([](const api::test::Seen& seen, const api::Json&) -> std::optional<Answer> {
    if (seen.method == "POST") return Answer{503, "busy", "text/plain"};
    return std::nullopt;
  });
  start_loop();
  for (int i = 0; i < 30; ++i) add("w" + std::to_string(i));
  EXPECT_EQ(queued(), std::vector<std::string>(30, "0 api: status 503: busy"));
  minute();
  EXPECT_EQ(queued(), std::vector<std::string>(30, "1 api: status 503: busy"));
  for (int i = 0; i < 30; ++i) add("v" + std::to_string(i));
  minute();
  auto attempts = queued();
  ASSERT_EQ(attempts.size(), 60u);
  EXPECT_EQ(std::vector<std::string>(attempts.begin(), attempts.begin() + 30),
            std::vector<std::string>(30, "2 api: status 503: busy"));
  EXPECT_EQ(std::vector<std::string>(attempts.begin() + 30, attempts.end()),
            std::vector<std::string>(30, "1 api: status 503: busy"));
  EXPECT_NE(logged_.find("dictionary sync_pull failed: api: status 503: busy"), std::string::npos) << logged_;

  service_.refuse({});
  minute();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(service_.live(std::string(kAda), "dictionary").size(), 60u);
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
