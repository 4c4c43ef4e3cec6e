// Pull cycles, appliers, pushes and the one-minute loops against a stand-in service on 127.0.0.1, with a database
// and a settings store in a temporary folder.
#include "sync/sync.hpp"
#include "settings/stored_form_internal.hpp"

#include "api/fixture.hpp"
#include "db/support.hpp"
#include "db/events.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace nuvek::sync {
namespace {

using namespace std::chrono_literals;
using api::test::Account;
using api::test::Answer;
using api::test::ServiceTestServer;
using db::testing::column;
using db::testing::exec;

// The address that rows and cursor keys carry after account_.sign_in(). The checks on user_id
// compare with it, so it has to stay equal to the address the fixture signs in with.
constexpr std::string_view kSyncAda = "ada@example.com";
// Cursors are kept per account and per collection, so Ada has one key for dictionary events and
// another for snippet events. Tests that need another account's key build it from that account's
// address.
const std::string kAdaDict = dict_cursor_key(kSyncAda);
const std::string kAdaSnippets = snippet_cursor_key(kSyncAda);

// Builds the body of a pull answer. The events come in as JSON objects already joined by commas,
// and extra is pasted in before the closing brace, so it has to begin with a comma itself. For
// example, page("", 3) gives an empty events array and a last_event_id of 3.
std::string page(std::string events, int64_t last_event_id, std::string extra = {}) {
  return R"({"events": [)" + events + R"(], "last_event_id": )" + std::to_string(last_event_id) + extra + "}";
}

// Builds one dictionary event. As in page, more has to start with its own comma, for example to
// add a "text" field. Nothing is escaped, so op and id must not hold quotes or backslashes.
std::string dict_event(int64_t event_id, std::string_view op, std::string_view id, std::string_view more = {}) {
  return R"({"event_id": )" + std::to_string(event_id) + R"(, "op": ")" + std::string(op) + R"(", "id": ")" +
         std::string(id) + R"(", "timestamp": "2026-12-16T03:00:00Z")" + std::string(more) + "}";
}

// The body of a successful push answer. Both numbers are free to choose, which lets a test claim a
// count or an event id that does not fit what was sent.
std::string sync_applied(int64_t count, int64_t last_event_id) {
  return R"({"applied": )" + std::to_string(count) + R"(, "last_event_id": )" + std::to_string(last_event_id) + "}";
}

// Gives each test its own folder, database, settings store, session and runtime. The sync objects
// built by the helpers work on these shared members, so a test can change the session or a cursor
// between two cycles and then read back the rows and cursors the cycle left.
class Sync : public ::testing::Test {
 protected:
  // Log output from Debug level up goes into captured_, without colour codes, so that tests can
  // search it as plain text. TearDown installs a logger without that pointer before captured_ is
  // destroyed.
  void SetUp() override {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Debug)},
                          &captured_);
  }
  void TearDown() override { log::install_for_test(log::Options{}); }

  // Each call builds a new sync object with a client for the given server, over the same settings,
  // session and database. Two objects made one after the other therefore continue from the same
  // cursor.
  DictionarySync dictionary(const ServiceTestServer& server) const {
    return DictionarySync(settings_, account_.session, api::test::client_for(server.base_url(), account_, rt_), db_);
  }
  SnippetSync snippets(const ServiceTestServer& server) const {
    return SnippetSync(settings_, account_.session, api::test::client_for(server.base_url(), account_, rt_), db_);
  }
  // Blocks the test thread until the coroutine has finished, so the rows, cursors and recorded
  // requests of a cycle can be checked on the next line.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  // The row with that id, whoever owns it.
  std::optional<db::DictionaryEntry> entry(std::string_view id) const {
    // The typed getter wants the owner as well as the id, so the owner is read first with plain
    // SQL. Tombstones are found too, which the delete tests need. The id is pasted into the
    // statement, so it must not contain a single quote.
    auto owner = column(db_, "SELECT user_id FROM dictionary_entries WHERE id = '" + std::string(id) + "'");
    if (owner.empty()) return std::nullopt;
    auto e = db::get_dictionary_entry(db_, owner[0], id);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. A failed read marks the test as failed and then counts as no row.
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : std::nullopt;
  }
  // The counterpart of entry for snippets, with the same rule for ids and the same handling of a
  // failed read.
  std::optional<db::Snippet> snippet(std::string_view id) const {
    auto owner = column(db_, "SELECT user_id FROM snippets WHERE id = '" + std::string(id) + "'");
    if (owner.empty()) return std::nullopt;
    auto s = db::get_snippet(db_, owner[0], id);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : std::nullopt;
  }

  // Members are built in this order and destroyed in reverse. The folder has to come first,
  // because the database and the settings store live inside it and must be gone before it is.
  db::testing::TempFolder dir_;
  db::Db db_ = db::testing::open_in(dir_);
  settings::Settings settings_{dir_.root() / "config"};
  // Mutable because the const helpers dictionary and snippets pass the runtime to client_for.
  mutable runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  Account account_;
  std::string captured_;
};

// ------------------------------------------------------------------------------------------------- cursors

TEST_F(Sync, APullAsksForTheEventsAfterTheStoredCursorOrAfterZero) {
  struct Case {
    const char* what;
    // Returns void because the ASSERT macros need that. A failed ASSERT inside leaves only this
    // function, not the test that called it.
    std::function<void(const settings::Settings&)> store;
    const char* target;
  };
  // The cases share one settings store and run in order, so the one without a cursor has to stay
  // first. Values of another type are written through the internal stored form, since set_i64
  // could not produce them. They count as no cursor and give 0, even the string "12", while a
  // stored integer is sent as it is, including -3.
  const std::vector<Case> cases = {
      {"no cursor yet", [](const settings::Settings&) {}, "/v1/dictionary/events?since_id=0"},
      {"a string holding 12",
       [](const settings::Settings& s) {
         ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string(kAdaDict, "12"));
       },
       "/v1/dictionary/events?since_id=0"},
      {"the number 12.5",
       [](const settings::Settings& s) { ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_f64(kAdaDict, 12.5)); },
       "/v1/dictionary/events?since_id=0"},
      {"a boolean",
       [](const settings::Settings& s) { ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_bool(kAdaDict, true)); },
       "/v1/dictionary/events?since_id=0"},
      {"the integer 12", [](const settings::Settings& s) { ASSERT_TRUE(s.set_i64(kAdaDict, 12)); },
       "/v1/dictionary/events?since_id=12"},
      {"a negative one", [](const settings::Settings& s) { ASSERT_TRUE(s.set_i64(kAdaDict, -3)); },
       "/v1/dictionary/events?since_id=-3"},
  };
  account_.sign_in("tok-1");
  for (const auto& c : cases) {
    // A new server for each case keeps the count at one request. Its page ends at event 0, so a
    // pull may move the cursor to 0, but the next case stores its own value before pulling.
    ServiceTestServer server({{200, page("", 0)}});
    c.store(settings_);
    auto sync = dictionary(server);
    EXPECT_TRUE(run(sync.sync_pull())) << c.what;
    auto seen = server.requests();
    // An ASSERT rather than an EXPECT, because the lines below index into the list.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target) << c.what;
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  }
}

TEST_F(Sync, APageMovesTheCursorOnlyWhenItsLastEventIdDiffers) {
  account_.sign_in();
  // A store that cannot save: any write shows as a settings failure, so a cycle that succeeds wrote nothing.
  { std::ofstream(dir_.root() / "blocker") << "x"; }
  // The parent of this path is a plain file, so the store's folder cannot be created and a save
  // has to fail. Reading still works as for a store that does not exist yet, which gives cursor 0.
  settings::Settings unsaveable(dir_.root() / "blocker" / "config");
  // The first page ends at 0, the same as the missing cursor, so nothing is saved. The second ends
  // at 3, which differs, so the cycle tries to save and fails.
  ServiceTestServer server({{200, page("", 0)}, {200, page("", 3)}});
  DictionarySync sync(unsaveable, account_.session, api::test::client_for(server.base_url(), account_, rt_), db_);
  EXPECT_TRUE(run(sync.sync_pull())) << "an empty page at the cursor writes nothing";
  auto failed = run(sync.sync_pull());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Settings);
  EXPECT_TRUE(failed.error().display().starts_with("settings: ")) << failed.error().display();

  // The comparison is for a difference, not for a larger value: from 40, a page ending at 12 sets
  // the cursor to 12.
  ASSERT_TRUE(settings_.set_i64(kAdaDict, 40));
  ServiceTestServer lower({{200, page("", 12)}});
  EXPECT_TRUE(run(dictionary(lower).sync_pull()));
  EXPECT_EQ(settings_.get_i64(kAdaDict), 12) << "a lower last_event_id is written as well";
}

TEST_F(Sync, EachCycleTakesOnePageAndTheNextCycleTheNext) {
  account_.sign_in();
  // The first page holds events 1 and 2 and announces more. The second holds event 3 and must be
  // fetched only by the second call of sync_pull, with the cursor that the first call stored.
  ServiceTestServer server(
      {{200, page(dict_event(1, "add", "a") + "," + dict_event(2, "add", "b"), 2, R"(, "has_more": true)")},
       {200, page(dict_event(3, "add", "c"), 3, R"(, "has_more": false)")}});
  auto sync = dictionary(server);
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(server.requests().size(), 1u) << "has_more does not fetch the next page in the same cycle";
  EXPECT_EQ(settings_.get_i64(kAdaDict), 2);
  EXPECT_FALSE(entry("c"));
  ASSERT_TRUE(run(sync.sync_pull()));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/v1/dictionary/events?since_id=2");
  EXPECT_TRUE(entry("c"));
  EXPECT_EQ(settings_.get_i64(kAdaDict), 3);
}

// Every account of the device has its own cursor: a second account's events before the first one's cursor are
// still pulled. The single cursor of earlier versions becomes the first puller's, once.
TEST_F(Sync, EachAccountPullsFromItsOwnCursorAndTheOldCursorIsTakenOnce) {
  // Ada has no key of her own yet, so her first pull starts from this shared value, 30. The page
  // ends at 50, which goes under her own key, and the shared key disappears.
  ASSERT_TRUE(settings_.set_i64(kDictCursorKey, 30));  // left by an earlier version
  account_.sign_in();
  ServiceTestServer server({{200, page(dict_event(50, "add", "a"), 50)}});
  auto sync = dictionary(server);
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(server.requests().at(0).target, "/v1/dictionary/events?since_id=30");
  EXPECT_EQ(settings_.get_i64(kAdaDict), 50);
  EXPECT_EQ(settings_.get_i64(kDictCursorKey), std::nullopt) << "the old key is removed";

  // The same sync object goes on with another session. Bob has no cursor and the shared one is
  // already taken, so he starts at 0.
  auth::SessionData bob;
  bob.token = "tok-b";
  bob.expires_at = api::test::in(1h);
  bob.email = "bob@example.com";
  account_.session.set(bob);
  // Event 7 lies before both the old cursor 30 and Ada's 50, so Bob would miss it if he started
  // from either of them. The server keeps its earlier requests, which is why his is number 1 in
  // the list.
  server.script({{200, page(dict_event(7, "add", "b"), 50)}});
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(server.requests().at(1).target, "/v1/dictionary/events?since_id=0");
  EXPECT_EQ(entry("b")->user_id, "bob@example.com");
  EXPECT_EQ(settings_.get_i64(dict_cursor_key("bob@example.com")), 50);

  // Bob's cycle must not have touched Ada's cursor, so she goes on from 50.
  account_.sign_in();
  server.script({{200, page("", 50)}});
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(server.requests().at(2).target, "/v1/dictionary/events?since_id=50") << "ada's own cursor";
}

// A cursor kept under another spelling of the address, before addresses were folded, is the account's cursor:
// the lowest of them is taken (no event after any of them is skipped) and the spellings are removed.
TEST_F(Sync, ACursorUnderAnotherSpellingOfTheAddressIsTheAccountsCursor) {
  // Two spellings of Ada's address and one of another account's, all under the dictionary key.
  // Only the first two fold to the signed-in address.
  const std::string typed = std::string(kDictCursorKey) + ".Ada@Example.com";
  const std::string shouted = std::string(kDictCursorKey) + ".ADA@EXAMPLE.COM";
  const std::string other = std::string(kDictCursorKey) + ".Grace@Example.com";
  ASSERT_TRUE(settings_.set_i64(typed, 30));
  ASSERT_TRUE(settings_.set_i64(shouted, 35));
  ASSERT_TRUE(settings_.set_i64(other, 12));
  // The same spelling under the snippet key. A dictionary pull must neither use this 4 as its
  // cursor nor remove it.
  ASSERT_TRUE(settings_.set_i64(std::string(kSnippetCursorKey) + ".Ada@Example.com", 4));
  auth::SessionData typed_session;  // a session saved as typed, before sign-ins folded the address
  typed_session.token = "tok-1";
  typed_session.expires_at = api::test::in(1h);
  typed_session.email = "Ada@Example.com";
  account_.session.set(typed_session);

  // Of 30 and 35, the pull takes 30 and so still receives event 31, as it would not if the order
  // of the keys decided and 35 won. The second answer is for the pull after the new sign-in.
  ServiceTestServer server({{200, page(dict_event(31, "add", "a"), 31)}, {200, page("", 31)}});
  auto sync = dictionary(server);
  // The session still holds the address as typed, but the sync object reports it folded, so rows
  // and cursors get one owner whatever the spelling.
  EXPECT_EQ(sync.user_id(), std::string(kSyncAda));
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(server.requests().at(0).target, "/v1/dictionary/events?since_id=30");
  EXPECT_EQ(entry("a")->user_id, std::string(kSyncAda));
  EXPECT_EQ(settings_.get_i64(kAdaDict), 31);
  EXPECT_EQ(settings_.get_i64(typed), std::nullopt);
  EXPECT_EQ(settings_.get_i64(shouted), std::nullopt);
  EXPECT_EQ(settings_.get_i64(other), 12) << "another account's cursor stays";
  EXPECT_EQ(settings_.get_i64(std::string(kSnippetCursorKey) + ".Ada@Example.com"), 4) << "and so does the other log's";

  // Signing in again with the folded address finds the cursor that the first pull stored, so the
  // change of spelling does not restart the log.
  account_.sign_in();
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(server.requests().at(1).target, "/v1/dictionary/events?since_id=31");
}

// A store that is there but cannot be read must not read as cursor 0: the whole log would be pulled again and
// applied over the local rows.
TEST_F(Sync, AnUnreadableSettingsStoreFailsTheCycleBeforeAnyRequest) {
  account_.sign_in();
  const auto folder = dir_.root() / "unreadable";
  // A folder with the store's file name makes the path exist while reading it as a file fails.
  // That differs from a missing store, which counts as having no cursor.
  std::filesystem::create_directories(folder / std::string(settings::kStoreFileName));  // a folder, not a file
  settings::Settings unreadable(folder);
  ServiceTestServer server({{200, page(dict_event(1, "add", "a"), 1)}});
  DictionarySync sync(unreadable, account_.session, api::test::client_for(server.base_url(), account_, rt_), db_);
  auto pulled = run(sync.sync_pull());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), SyncError::Kind::Settings);
  EXPECT_TRUE(pulled.error().display().starts_with("settings: cannot read settings file ")) << pulled.error().display();
  // The cursor is read before the request goes out, so a failed read leaves the server untouched
  // and its scripted event is not applied.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(entry("a"));
}

// ------------------------------------------------------------------------------------------------- applying

TEST_F(Sync, PulledDictionaryEventsInsertReplaceDeleteAndRestoreRows) {
  account_.sign_in();
  // The rows made by the test helpers carry this same time as their creation, which the check that
  // "known" keeps its created_at relies on.
  const auto old = db::testing::at("2026-01-01T10:00:00+00:00");
  ASSERT_TRUE(db::upsert_dictionary_entry(db_, db::testing::entry("known", std::string(kSyncAda), "old", "x")));
  const auto theirs = db::testing::entry("theirs", "someone@example.com", "their word", "t");
  ASSERT_TRUE(db::upsert_dictionary_entry(db_, theirs));
  auto gone = db::testing::entry("gone", std::string(kSyncAda), "was deleted");
  gone.deleted_at = old;
  ASSERT_TRUE(db::upsert_dictionary_entry(db_, gone));

  // One page that takes each path of the applier, in order of event id. The two events for
  // "theirs" are skipped without failing the cycle, so the cursor still reaches 11.
  const std::string events = dict_event(5, "add", "new", R"(, "text": "Nuvek", "replacement": "nuvek")") + "," +
                             dict_event(6, "edit", "known", R"(, "text": "fresh", "replacement": null)") + "," +
                             dict_event(7, "delete", "ghost") + "," +                         // unknown id: a tombstone
                             dict_event(8, "edit", "gone", R"(, "text": null)") + "," +       // brings it back
                             dict_event(9, "Delete", "cased", R"(, "text": "live")") + "," +  // not exactly "delete"
                             dict_event(10, "edit", "theirs", R"(, "text": "taken")") + "," +
                             dict_event(11, "delete", "theirs");
  ServiceTestServer server({{200, page(events, 11)}});
  // Taken before the pull, as a lower bound for the times the cycle writes.
  const auto before = auth::UtcTime::now();
  ASSERT_TRUE(run(dictionary(server).sync_pull()));
  EXPECT_EQ(settings_.get_i64(kAdaDict), 11);

  auto added = entry("new");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->user_id, std::string(kSyncAda)) << "a new row belongs to the cycle's user";
  EXPECT_EQ(added->text, "Nuvek");
  EXPECT_EQ(added->replacement, "nuvek");
  EXPECT_EQ(added->event_id, 5);
  EXPECT_GE(added->created_at, before);
  EXPECT_EQ(added->deleted_at, std::nullopt);

  auto replaced = entry("known");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->created_at, old) << "an existing row keeps its creation";
  EXPECT_GE(replaced->updated_at, before);
  EXPECT_EQ(replaced->text, "fresh");
  EXPECT_EQ(replaced->replacement, std::nullopt) << "a null replacement stores none";
  EXPECT_EQ(replaced->event_id, 6);

  // A delete for an id without a row still stores one, with an empty text and with deletion and
  // update at the same moment.
  auto tombstone = entry("ghost");
  ASSERT_TRUE(tombstone);
  EXPECT_EQ(tombstone->text, "");
  ASSERT_TRUE(tombstone->deleted_at);
  EXPECT_EQ(*tombstone->deleted_at, tombstone->updated_at);

  auto restored = entry("gone");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->deleted_at, std::nullopt);
  EXPECT_EQ(restored->text, "") << "a null text stores the empty text";

  auto cased = entry("cased");
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->deleted_at, std::nullopt);

  // Compares the whole row, so a changed time or event id would show as well as a changed text.
  EXPECT_EQ(entry("theirs"), theirs) << "another account's row is left as it is";

  auto listed = db::list_dictionary_entries(db_, kSyncAda);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  // The expected order follows the texts "", "fresh", "live" and "Nuvek" compared without regard
  // to case. "ghost" is missing because it is deleted, and "theirs" because it belongs to another
  // account.
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "known", "cased", "new"}));
}

// A snippet this device switched to local-only was announced with a "delete", which comes back with the next
// pull: the row keeps its name, content and flag whatever events come back, and so does another account's row.
TEST_F(Sync, PulledSnippetsAreSyncedRowsAndLeaveLocalOnlyAndForeignRowsAlone) {
  account_.sign_in();
  const std::string ada(kSyncAda);
  const auto old = db::testing::at("2026-01-01T10:00:00+00:00");
  ASSERT_TRUE(db::upsert_snippet(db_, db::testing::snippet("mine", ada, "sig", "Ada")));
  ASSERT_TRUE(db::upsert_snippet(db_, db::testing::snippet("old", ada, "addr", "Street 1")));
  // The last argument marks the snippet as local-only. It belongs to Ada, so only this flag, and
  // not the owner check, can protect it from events 5 and 6.
  const auto local = db::testing::snippet("local", ada, "home", "Street 2", true);
  ASSERT_TRUE(db::upsert_snippet(db_, local));
  const auto theirs = db::testing::snippet("theirs", "bob@example.com", "sig", "Bob");
  ASSERT_TRUE(db::upsert_snippet(db_, theirs));
  // "bare" leaves name and content out while "nulls" sends them as null, and both must end as
  // empty texts. The timestamp "t" is not a time and the page is still accepted: the field has to
  // be there, but its value is not read as a date.
  const std::string events =
      R"({"event_id": 1, "op": "add", "id": "bare", "timestamp": "t"},)"
      R"({"event_id": 2, "op": "add", "id": "nulls", "name": null, "content": null, "timestamp": "t"},)"
      R"({"event_id": 3, "op": "edit", "id": "mine", "name": "signature", "content": "Ada L.", "timestamp": "t"},)"
      R"({"event_id": 4, "op": "delete", "id": "old", "timestamp": "t"},)"
      R"({"event_id": 5, "op": "delete", "id": "local", "timestamp": "t"},)"
      R"({"event_id": 6, "op": "edit", "id": "local", "name": "x", "content": "y", "timestamp": "t"},)"
      R"({"event_id": 7, "op": "delete", "id": "theirs", "timestamp": "t"})";
  ServiceTestServer server({{200, page(events, 7)}});
  const auto before = auth::UtcTime::now();
  ASSERT_TRUE(run(snippets(server).sync_pull()));
  EXPECT_EQ(server.requests().at(0).target, "/v1/snippets/events?since_id=0");
  // The cursor moves past the events for "local" and "theirs" too, so skipped events are not asked
  // for again.
  EXPECT_EQ(settings_.get_i64(kAdaSnippets), 7);
  EXPECT_EQ(settings_.get_i64(kAdaDict), std::nullopt) << "the collections keep their own cursors";

  for (const char* id : {"bare", "nulls"}) {
    auto s = snippet(id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->name, "") << id;
    EXPECT_EQ(s->content, "") << id;
    EXPECT_FALSE(s->local_only) << id;
    EXPECT_EQ(s->user_id, ada);
  }
  auto mine = snippet("mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name, "signature");
  EXPECT_EQ(mine->content, "Ada L.");
  EXPECT_GE(mine->updated_at, before);
  EXPECT_EQ(mine->created_at, old);

  // The delete event brings no name or content, so the stored ones are emptied. Creation is kept,
  // and the row takes the event's id.
  auto deleted = snippet("old");
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(deleted->deleted_at);
  EXPECT_GE(*deleted->deleted_at, before);
  EXPECT_EQ(deleted->updated_at, *deleted->deleted_at);
  EXPECT_EQ(deleted->event_id, 4);
  EXPECT_EQ(deleted->name, "") << "name and content are the event's";
  EXPECT_EQ(deleted->content, "");
  EXPECT_EQ(deleted->created_at, old);

  EXPECT_EQ(snippet("local"), local) << "a local-only row is this device's alone";
  EXPECT_EQ(snippet("theirs"), theirs) << "another account's row is left as it is";
  auto listed = db::list_snippets(db_, ada);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.id);
  // Sorted here because this test checks which snippets are listed, not in which order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"bare", "local", "mine", "nulls"})) << "the local-only one is listed";
}

TEST_F(Sync, AnEventThatCannotBeStoredStopsThePageAndKeepsTheCursor) {
  account_.sign_in();
  ASSERT_TRUE(settings_.set_i64(kAdaDict, 10));
  // Makes the database itself refuse the third event's row, so the failure comes in the middle of
  // a page that decoded without trouble.
  exec(db_,
       "CREATE TRIGGER refuse_c BEFORE INSERT ON dictionary_entries WHEN NEW.id = 'c' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  ServiceTestServer server({{200, page(dict_event(11, "add", "a") + "," + dict_event(12, "add", "b") + "," +
                                           dict_event(13, "add", "c") + "," + dict_event(14, "add", "d"),
                                       14)}});
  auto pulled = run(dictionary(server).sync_pull());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), SyncError::Kind::Db);
  EXPECT_TRUE(pulled.error().display().starts_with("db: sqlite: ")) << pulled.error().display();
  EXPECT_NE(pulled.error().display().find("refused by test"), std::string::npos) << pulled.error().display();
  // The page is not one transaction: the rows before the failure stay. As the cursor remains at
  // 10, the next pull asks for 11 and 12 again, and applying those twice does no harm because
  // existing rows are replaced.
  EXPECT_TRUE(entry("a"));
  EXPECT_TRUE(entry("b"));
  EXPECT_FALSE(entry("d")) << "the events after the failure wait for the next cycle";
  EXPECT_EQ(settings_.get_i64(kAdaDict), 10);
}

TEST_F(Sync, ARefusedReplyAppliesNothingAndKeepsTheCursor) {
  account_.sign_in();
  ASSERT_TRUE(settings_.set_i64(kAdaDict, 10));
  struct Case {
    const char* what;
    Answer answer;
    // The answer the server gives to the case's single pull.
    std::string display;  // the start of the error text
  };
  // The first two cases carry a valid event "a" next to the defect. That it is not stored shows
  // that the whole reply is decoded before any event is applied. Positions in the error text count
  // from zero, so events[1] is the second event.
  const std::vector<Case> cases = {
      {"has_more null",
       {200, page(dict_event(11, "add", "a"), 11, R"(, "has_more": null)")},
       "api: decode: invalid type: null, expected a boolean at has_more"},
      {"second event without timestamp",
       {200, page(dict_event(11, "add", "a") + R"(, {"event_id": 12, "op": "add", "id": "b"})", 12)},
       "api: decode: missing field `timestamp` at events[1]"},
      {"a key twice",
       {200, R"({"events": [], "last_event_id": 11, "last_event_id": 12})"},
       "api: decode: duplicate field `last_event_id`"},
      {"not JSON", {200, "<html>"}, "api: decode: "},
      {"a service failure", {500, "oops"}, "api: status 500: oops"},
  };
  for (const auto& c : cases) {
    ServiceTestServer server({c.answer});
    auto pulled = run(dictionary(server).sync_pull());
    ASSERT_FALSE(pulled) << c.what;
    EXPECT_EQ(pulled.error().kind(), SyncError::Kind::Api) << c.what;
    EXPECT_TRUE(pulled.error().display().starts_with(c.display)) << c.what << ": " << pulled.error().display();
    EXPECT_FALSE(entry("a")) << c.what;
    EXPECT_EQ(settings_.get_i64(kAdaDict), 10) << c.what;
  }
  EXPECT_TRUE(account_.session.signed_in()) << "no answer but 401 signs out";
}

TEST_F(Sync, AnUnauthorizedAnswerSignsOut) {
  account_.sign_in();
  ServiceTestServer server({{401, "expired"}});
  auto pulled = run(snippets(server).sync_pull());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().display(), "api: unauthorized (401)");
  // The api error is there only for failures of that kind, so it is checked before its kind is
  // read.
  ASSERT_TRUE(pulled.error().api_error());
  EXPECT_EQ(pulled.error().api_error()->kind(), api::ApiError::Kind::Unauthorized);
  // The 401 clears the session itself, not just this cycle: the token is gone for whatever uses
  // the session next.
  EXPECT_FALSE(account_.session.signed_in());
  EXPECT_EQ(account_.session.token(), std::nullopt);
}

TEST_F(Sync, RowsBelongToWhoeverIsSignedInWhenTheCycleStarts) {
  ServiceTestServer server({{200, page(dict_event(1, "add", "a"), 1)}, {200, page(dict_event(2, "add", "b"), 2)}});
  // The sync object holds on to the session rather than to a user, so a sign-in after it was built
  // takes effect in the next cycle.
  auto sync = dictionary(server);  // built while nobody is signed in, as at start-up
  EXPECT_EQ(sync.user_id(), "anonymous");

  account_.sign_in();
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(entry("a")->user_id, std::string(kSyncAda));

  auth::SessionData grace;
  grace.token = "tok-2";
  // sync_pull does not ask whether the session is still valid; the loops check that before they
  // call it. An expired session still names its user, so the row goes to Grace and not to
  // "anonymous".
  grace.expires_at = api::test::in(-1h);  // expired: still that user's rows
  grace.email = "grace@example.com";
  account_.session.set(grace);
  ASSERT_TRUE(run(sync.sync_pull()));
  EXPECT_EQ(entry("b")->user_id, "grace@example.com");
}

// ------------------------------------------------------------------------------------------------- pushes

TEST_F(Sync, ADictionaryPushSendsItsEventsAndLeavesTheCursor) {
  account_.sign_in("tok-7", -1h);  // expired: the push does not ask whether the session is valid
  ASSERT_TRUE(settings_.set_i64(kAdaDict, 9));
  // The answer names event 7 while the cursor stands at 9, so a push that stored last_event_id
  // would move the cursor backwards and be noticed at the end.
  ServiceTestServer server({{200, sync_applied(2, 7)}});
  auto sync = dictionary(server);
  auto pushed = run(sync.push(
      {{"add", "a", "Nuvek", std::nullopt, false, std::nullopt}, {"delete", "b", std::nullopt, std::nullopt}}));
  ASSERT_TRUE(pushed) << pushed.error().display();
  // The commands' one push is a signed-out change's: it never goes with the token of an account signed in since.
  db::DictionarySync& commands_view = sync;
  // Called through the database layer's interface, this push fails although a token is present.
  // The count of one request below shows that it failed before anything was sent.
  auto signed_out = run(commands_view.push_dictionary_events({{"add", "c", "x", std::nullopt, false, std::nullopt}}));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "api: no auth session");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/dictionary/events");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-7");
  // The exact text matters here: a missing text or replacement is left out instead of being sent
  // as null, while is_auto_learned is written even for a delete.
  EXPECT_EQ(seen[0].body, R"({"events":[{"op":"add","id":"a","text":"Nuvek","is_auto_learned":false},)"
                          R"({"op":"delete","id":"b","is_auto_learned":false}]})");
  EXPECT_EQ(settings_.get_i64(kAdaDict), 9) << "only pulls move the cursor";
}

// Other devices' events between the cursor and the pushed ones must still be pulled, whatever the push's answer
// claims: the cursor stays, and the next pull asks after it (this device's own events then apply again).
TEST_F(Sync, APushNeverMovesTheCursor) {
  account_.sign_in();
  struct Case {
    int64_t cursor;
    std::string answer;
  };
  // Take cursor 40 with one event applied and last_event_id 46: events 41 to 45 may come from
  // other devices, and jumping to 46 would lose them. Even 41, where nothing seems to lie between,
  // leaves the cursor alone.
  const std::vector<Case> cases = {
      {40, sync_applied(1, 41)}, {40, sync_applied(10, 46)},  // "applied" larger than what was sent
      {40, sync_applied(1, 46)}, {40, sync_applied(-1, 41)}, {0, sync_applied(1, 46)}, {40, sync_applied(1, 12)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_.set_i64(kAdaSnippets, c.cursor));
    // The first answer is for the push and the second for the pull after it. That page ends at the
    // cursor, so the pull does not move it either.
    ServiceTestServer server({{200, c.answer}, {200, page("", c.cursor)}});
    auto sync = snippets(server);
    auto pushed = run(sync.push({{"add", "s", "sig", "Bob"}}));
    ASSERT_TRUE(pushed) << c.answer;
    EXPECT_EQ(settings_.get_i64(kAdaSnippets), c.cursor) << c.answer;
    ASSERT_TRUE(run(sync.sync_pull())) << c.answer;
    EXPECT_EQ(server.requests().at(1).target, "/v1/snippets/events?since_id=" + std::to_string(c.cursor)) << c.answer;
  }
}

TEST_F(Sync, AFailedPushIsReturnedAndTheCursorStays) {
  ASSERT_TRUE(settings_.set_i64(kAdaDict, 5));
  ServiceTestServer server({{200, sync_applied(1, 6)}});
  auto sync = dictionary(server);

  // Nobody is signed in yet, so the push fails for want of a token and the answer scripted above
  // stays unused.
  auto signed_out = run(sync.push({{"delete", "a", std::nullopt, std::nullopt}}));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().display(), "api: no auth session");
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent without a token";
  // The interface hands the same failure on as plain text, so the database layer does not need to
  // know the sync error type.
  auto through_interface = run(sync.push_dictionary_events({{"delete", "a", std::nullopt, std::nullopt}}));
  EXPECT_EQ(through_interface, db::PushResult(std::unexpected(std::string("api: no auth session"))));

  account_.sign_in();
  // This has to take the place of the unused first answer; if that one were still served, the push
  // would succeed. The answer has status 200 but lacks "applied", so it counts as a failed push.
  server.script({{200, R"({"last_event_id": 6})"}});
  auto undecodable = run(sync.push({{"delete", "a", std::nullopt, std::nullopt}}));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().display(), "api: decode: missing field `applied`");

  // A 401 to a push signs out just as one to a pull does.
  server.script({{401, ""}});
  auto refused = run(sync.push({{"delete", "a", std::nullopt, std::nullopt}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "api: unauthorized (401)");
  EXPECT_FALSE(account_.session.signed_in());
  EXPECT_EQ(settings_.get_i64(kAdaDict), 5);
}

TEST_F(Sync, SnippetAddAndDeletePushesSkipLocalOnlySnippets) {
  account_.sign_in();
  ASSERT_TRUE(settings_.set_i64(kAdaSnippets, 3));
  ServiceTestServer server({{200, sync_applied(1, 4)}});
  auto sync = snippets(server);

  // Skipping a local-only snippet counts as success, so callers need not check the flag before
  // they push.
  ASSERT_TRUE(run(sync.push_snippet_add(db::testing::snippet("l", std::string(kSyncAda), "sig", "Bob", true))));
  ASSERT_TRUE(run(sync.push_snippet_delete("l", true)));
  EXPECT_TRUE(server.requests().empty());

  ASSERT_TRUE(run(sync.push_snippet_add(db::testing::snippet("s", std::string(kSyncAda), "sig", "Bob"))));
  server.script({{200, sync_applied(1, 5)}});
  ASSERT_TRUE(run(sync.push_snippet_delete("s", false)));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/snippets/events");
  // The flag itself is not part of the body; the service sees only the id, name and content of a
  // snippet that is shared.
  EXPECT_EQ(seen[0].body, R"({"events":[{"op":"add","id":"s","name":"sig","content":"Bob"}]})");
  EXPECT_EQ(seen[1].body, R"({"events":[{"op":"delete","id":"s"}]})");
  EXPECT_EQ(settings_.get_i64(kAdaSnippets), 3);
}

// ------------------------------------------------------------------------------------------------- loops

class SyncLoop : public Sync {
 protected:
  template <class Loop>
  void start(Loop loop) {
    // Waits until the loop sleeps for the first time. Moving the clock before that would not count
    // towards its first interval, and the loop would wake later than the test expects.
    task_ = runtime::spawn(rt_.executor(), "sync-pull", std::move(loop));
    ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1; }));
  }
  // One interval passes; the loop has finished its cycle once it sleeps again.
  void minute() {
    clock_->advance(kPullInterval);
    ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1; })) << "the loop sleeps again";
  }
  // The loop still uses the session, the database and the log, so it is stopped and waited for
  // before the base class takes the captured log away and the members are destroyed.
  void TearDown() override {
    task_.abort();
    task_.blocking_join();
    Sync::TearDown();
  }

  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
  runtime::TaskHandle task_;
};

TEST_F(SyncLoop, PullsOnceAMinuteOnlyWhileTheSessionIsValid) {
  ServiceTestServer server({{200, page(dict_event(1, "add", "a"), 1)}, {200, page("", 1)}});
  // The callable holds its own sync object and a share of the clock, so the loop does not depend
  // on local variables of the test for them.
  start([sync = dictionary(server), clock = clock_] { return dictionary_sync_pull_loop(sync, {}, clock); });

  minute();
  minute();
  EXPECT_TRUE(server.requests().empty()) << "signed out: no request";
  EXPECT_EQ(captured_.find("sync_pull"), std::string::npos) << "and no log line: " << captured_;

  // The loop asks for a session that is valid, not merely present: one that ran out a second ago
  // gives no request, unlike a direct call of sync_pull.
  account_.sign_in("tok-1", -1s);
  minute();
  EXPECT_TRUE(server.requests().empty()) << "an expired session is not valid";

  account_.sign_in();
  // One second short of the interval nothing may happen; the remaining second then completes it
  // and wakes the loop.
  clock_->advance(kPullInterval - 1s);
  EXPECT_TRUE(server.requests().empty()) << "not before the minute is up";
  clock_->advance(1s);
  // Waits for the row as well as for the sleeping loop, so the request is counted after the page
  // has been applied.
  ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1 && entry("a").has_value(); }));
  EXPECT_EQ(server.requests().size(), 1u);
  minute();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/v1/dictionary/events?since_id=1");
}

TEST_F(SyncLoop, AFailedCycleIsLoggedAndTheLoopGoesOn) {
  account_.sign_in();
  // The first cycle meets a server error and the second a good page. A loop that ended at the
  // first failure would never store "a".
  ServiceTestServer server({{500, "oops"}, {200, page(dict_event(1, "add", "a"), 1)}});
  start([sync = dictionary(server), clock = clock_] { return dictionary_sync_pull_loop(sync, {}, clock); });
  minute();
  EXPECT_NE(captured_.find("dictionary sync_pull failed: api: status 500: oops"), std::string::npos) << captured_;
  // The module name given with the message is checked as well, since log filters may select by it.
  EXPECT_NE(captured_.find("nuvek_core::sync::dictionary"), std::string::npos) << captured_;
  minute();
  EXPECT_TRUE(entry("a"));
}

TEST_F(SyncLoop, AnUnauthorizedSnippetPullIsLoggedAndLaterCyclesWaitForASignIn) {
  account_.sign_in();
  // One answer is enough: after the 401 the session is gone, so the two later minutes pass without
  // a request and the count stays at 1.
  ServiceTestServer server({{401, ""}});
  start([sync = snippets(server), clock = clock_] { return snippets_sync_pull_loop(sync, {}, clock); });
  minute();
  EXPECT_NE(captured_.find("snippet sync_pull failed: api: unauthorized (401)"), std::string::npos) << captured_;
  EXPECT_FALSE(account_.session.signed_in());
  minute();
  minute();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace nuvek::sync
