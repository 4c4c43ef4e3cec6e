// The history, dictionary and snippet commands as the page calls them: through the dispatcher, with the
// database, the session and a recording stand-in for the service's event logs registered.
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "log/log.hpp"
#include "support.hpp"
#include "db/events.hpp"

#include <future>
#include <mutex>

namespace nuvek::db {
namespace {

using ipc::CommandResult;
using ipc::Json;
using testing::at;
using testing::column;

// Records what reaches the service: direct pushes, and the events a flush takes from the user's outbox (as the
// real flush does, a successful one empties it).
class RecordingSync final : public DictionarySync, public SnippetSync {
 public:
  explicit RecordingSync(Db db) : db_(std::move(db)) {}
  // A set failure is returned before the outbox is touched, so queued events stay queued.
  // Otherwise each body is parsed back into the request it stands for and recorded. There is no
  // co_await under the lock, so it is not held across a suspension.
  boost::asio::awaitable<PushResult> flush_dictionary(std::string user_id) override {
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    for (const auto& body : take_off_workers(kDictionaryCollection, user_id)) {
      auto j = Json::parse(body);
      // op, id and is_auto_learned must be in every body, as at() throws without them; text,
      // replacement and lang may be missing.
      dict_.push_back({j.at("op").get<std::string>(), j.at("id").get<std::string>(), optional(j, "text"),
                       optional(j, "replacement"), j.at("is_auto_learned").get<bool>(), optional(j, "lang")});
    }
    co_return PushResult{};
  }
  // Works as flush_dictionary does, on the snippet collection and with the snippet fields.
  boost::asio::awaitable<PushResult> flush_snippets(std::string user_id) override {
    std::lock_guard lock(mutex_);
    if (failure_) co_return std::unexpected(*failure_);
    for (const auto& body : take_off_workers(kSnippetsCollection, user_id)) {
      auto j = Json::parse(body);
      snippets_.push_back(
          {j.at("op").get<std::string>(), j.at("id").get<std::string>(), optional(j, "name"), optional(j, "content")});
    }
    co_return PushResult{};
  }
  // Unlike a flush, a direct push records its events even when a failure is set, so dict() also
  // returns events whose push failed.
  boost::asio::awaitable<PushResult> push_dictionary_events(std::vector<DictEventRequest> events) override {
    std::lock_guard lock(mutex_);
    for (auto& e : events) dict_.push_back(std::move(e));
    if (failure_) co_return std::unexpected(*failure_);
    co_return PushResult{};
  }
  boost::asio::awaitable<PushResult> push_snippet_events(std::vector<SnippetEventRequest> events) override {
    std::lock_guard lock(mutex_);
    for (auto& e : events) snippets_.push_back(std::move(e));
    if (failure_) co_return std::unexpected(*failure_);
    co_return PushResult{};
  }
  // The database is never reached from a worker of the runtime, in a stand-in as in the real flush.
  std::vector<std::string> take_off_workers(std::string_view collection, const std::string& user) {
    // A new thread does the database work while the calling worker waits in get(). The lambda can
    // capture by reference because get() returns after it has finished, while the arguments are
    // still alive.
    return std::async(std::launch::async, [&] { return take(collection, user); }).get();
  }
  // Stays in force for the rest of the test, as nothing clears it. A test that also needs working
  // pushes has to make them first.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  // Returns and empties the record, so each call yields just the events since the last one. Tests
  // also call it to throw away the events of their own preparation.
  std::vector<DictEventRequest> dict() {
    std::lock_guard lock(mutex_);
    return std::exchange(dict_, {});
  }
  std::vector<SnippetEventRequest> snippets() {
    std::lock_guard lock(mutex_);
    return std::exchange(snippets_, {});
  }

 private:
  // An absent key gives nullopt. A key that holds null would throw in get, so the bodies have to
  // leave empty fields out.
  static std::optional<std::string> optional(const Json& j, const char* key) {
    if (!j.contains(key)) return std::nullopt;
    return j.at(key).get<std::string>();
  }
  // Reads up to 1000 entries of one user and collection, then deletes exactly those by their seq.
  // An event queued between the two steps is therefore not lost.
  std::vector<std::string> take(std::string_view collection, const std::string& user) {
    auto entries = list_outbox(db_, collection, user, 1000);
    EXPECT_TRUE(entries) << entries.error().display();
    std::vector<std::string> bodies;
    std::vector<int64_t> seqs;
    for (const auto& e : *entries) {
      bodies.push_back(e.body);
      seqs.push_back(e.seq);
    }
    EXPECT_TRUE(delete_outbox(db_, seqs));
    return bodies;
  }

  Db db_;
  // Guards the failure text and both records, which the runtime's workers use while the test
  // thread sets and reads them.
  std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<DictEventRequest> dict_;
  std::vector<SnippetEventRequest> snippets_;
};

// A command's error travels as a JSON string, so an expected text is wrapped the same way before
// the comparison.
CommandResult error_text(std::string text) { return std::unexpected(Json(std::move(text))); }

bool is_rfc3339(const Json& v) { return v.is_string() && auth::parse_rfc3339(v.get<std::string>()).has_value(); }

class DataCommands : public ::testing::Test {
 protected:
  // The log is installed before the shell starts, so that warnings from the start onwards end up
  // in logged_. With the level at Warn, an empty logged_ means that no warning was written.
  void SetUp() override {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Warn)},
                          &logged_);
    start(true);
  }
  // The shell ends first, since its threads may still log. The log is then pointed away from
  // logged_, which goes away with the fixture.
  void TearDown() override {
    shell_.reset();
    log::install_for_test(log::Options{.colour = false});
  }
  void start(bool with_sync) {
    shell_.reset();
    auto db = std::make_shared<Db>(db_);
    auto session = session_;
    auto sync = with_sync ? sync_ : nullptr;
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()),
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}),
        [db, session, sync](const platform::AppHandle& app) {
          app.manage(db);
          app.manage(session);
          // The one object is registered under both interface types, so dictionary and snippet
          // commands report to the same recorder.
          if (sync) {
            app.manage(std::shared_ptr<DictionarySync>(sync));
            app.manage(std::shared_ptr<SnippetSync>(sync));
          }
        });
  }
  CommandResult call(std::string command, Json args = Json::object()) {
    return shell_->call(std::move(command), std::move(args));
  }
  // The email decides whose rows the commands work on: it is compared with user_id. With no
  // session the owner is "anonymous".
  void sign_in(std::string email) {
    session_->set(auth::SessionData{.token = "tok", .expires_at = auth::UtcTime{4'102'444'800, 0}, .email = email});
  }
  // value() throws when the command failed, so a refused listing fails the test instead of passing
  // as an empty list.
  std::vector<std::string> ids(const CommandResult& listed, std::string_view field = "id") {
    std::vector<std::string> out;
    for (const auto& v : listed.value()) out.push_back(v.at(std::string(field)).get<std::string>());
    return out;
  }

  testing::TempFolder dir_;
  Db db_ = testing::open_in(dir_);
  std::shared_ptr<auth::Session> session_ = std::make_shared<auth::Session>();
  std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>(db_);
  std::string logged_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
};

// ------------------------------------------------------------------------------------------------ arguments

TEST_F(DataCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The cases cover a missing key, a wrong type and a number out of range: 4294967296 is 2 to the
  // power of 32, beyond an i32. Keys are expected in the page's spelling, such as localOnly.
  const std::vector<Case> cases = {
      {"transcriptions_list", Json::object(),
       "invalid args `limit` for command `transcriptions_list`: "
       "command transcriptions_list missing required key limit"},
      {"transcriptions_list",
       {{"limit", "5"}},
       "invalid args `limit` for command `transcriptions_list`: invalid type: string \"5\", expected i32"},
      {"transcriptions_delete_by_id",
       {{"id", 5}},
       "invalid args `id` for command `transcriptions_delete_by_id`: invalid type: integer `5`, expected a string"},
      {"transcriptions_delete_older_than_days",
       {{"days", 4'294'967'296LL}},
       "invalid args `days` for command `transcriptions_delete_older_than_days`: invalid value: integer "
       "`4294967296`, expected i32"},
      {"dictionary_add",
       {{"replacement", "x"}},
       "invalid args `text` for command `dictionary_add`: "
       "command dictionary_add missing required key text"},
      {"dictionary_add",
       {{"text", "t"}, {"replacement", 1}},
       "invalid args `replacement` for command `dictionary_add`: invalid type: integer `1`, expected a string"},
      {"dictionary_edit",
       {{"id", "x"}},
       "invalid args `text` for command `dictionary_edit`: "
       "command dictionary_edit missing required key text"},
      {"snippets_add",
       {{"name", "n"}, {"content", "c"}},
       "invalid args `localOnly` for command `snippets_add`: "
       "command snippets_add missing required key localOnly"},
      {"snippets_add",
       {{"name", "n"}, {"content", "c"}, {"localOnly", "yes"}},
       "invalid args `localOnly` for command `snippets_add`: invalid type: string \"yes\", expected a boolean"},
      {"snippets_delete",
       {{"id", "x"}},
       "invalid args `localOnly` for command `snippets_delete`: "
       "command snippets_delete missing required key localOnly"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << c.args.dump();
    EXPECT_EQ(r.error(), Json(c.error)) << c.command << c.args.dump();
  }
  // No dictionary_add case may leave a row, not even the one whose text was valid and whose
  // replacement was not.
  EXPECT_TRUE(column(db_, "SELECT id FROM dictionary_entries").empty());
  EXPECT_TRUE(sync_->dict().empty());
}

TEST_F(DataCommands, AnUnregisteredSyncIsTheDispatchersError) {
  // Replaces the shell made by SetUp with one that has no sync service.
  start(false);
  EXPECT_EQ(call("dictionary_add", {{"text", "t"}}),
            error_text("state not managed for field `sync` on command `dictionary_add`. Register the service with "
                       "the application's shared state before this command is used"));
  // The service has to be looked up before the command's body runs; otherwise the word would be
  // stored although the caller is told of an error.
  EXPECT_TRUE(column(db_, "SELECT id FROM dictionary_entries").empty());
}

// ------------------------------------------------------------------------------------------- transcriptions

TEST_F(DataCommands, TranscriptionsListTheCurrentOwnersNewestFirst) {
  auto full = testing::transcription("a", "anonymous", "2026-01-01T00:00:00+00:00");
  // More than an i32 can hold. The reply below gives 2147483647, the largest i32, and not a
  // wrapped number.
  full.stt_latency_ms = 3'000'000'000;
  full.recording_duration = 1.5;
  full.backend = "cloud";
  ASSERT_TRUE(insert_transcription(db_, full));
  ASSERT_TRUE(insert_transcription(db_, testing::transcription("b", "anonymous", "2026-01-03T00:00:00+00:00")));
  ASSERT_TRUE(insert_transcription(db_, testing::transcription("c", "anonymous", "2026-01-02T00:00:00+00:00")));
  ASSERT_TRUE(insert_transcription(db_, testing::transcription("m", "ann@example.com", "2026-01-02T00:00:00Z")));

  EXPECT_EQ(ids(call("transcriptions_list", {{"limit", 5}})), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(call("transcriptions_list", {{"limit", 0}}), CommandResult(Json::array()));
  // A negative limit counts as 0. SQLite itself would take a negative LIMIT as no limit at all.
  EXPECT_EQ(call("transcriptions_list", {{"limit", -4}}), CommandResult(Json::array()));

  // Index 2 is "a", the oldest. Comparing the whole text fixes the field names, their order, and
  // that missing values are written as null and not left out.
  auto one = call("transcriptions_list", {{"limit", 3}}).value().at(2);
  EXPECT_EQ(one.dump(), R"({"id":"a","raw_text":"raw a","formatted_text":"formatted a","translated_text":null,)"
                        R"("source_language":"en","was_translated":false,"created_at":"2026-01-01T00:00:00+00:00",)"
                        R"("recording_duration":1.5,"speech_duration":null,"stt_latency_ms":2147483647,)"
                        R"("format_latency_ms":null,"translate_latency_ms":null,"backend":"cloud"})");

  sign_in("ann@example.com");
  EXPECT_EQ(ids(call("transcriptions_list", {{"limit", 5}})), std::vector<std::string>{"m"});
}

TEST_F(DataCommands, TranscriptionsDeleteByIdAndByAge) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Replaces the helper's fixed date by an age counted back from now. The ASSERT inside leaves the
  // lambda, not the test.
  auto row = [&](std::string id, std::string user, system_clock::duration age) {
    auto r = testing::transcription(id, user, "2026-01-01T00:00:00+00:00");
    r.created_at = UtcTime::from(now - age);
    ASSERT_TRUE(insert_transcription(db_, r));
  };
  // One row on each side of the 30-day limit, one far beyond it, and one just as old that belongs
  // to another user.
  row("new", "anonymous", hours(24 * 29));
  row("old", "anonymous", hours(24 * 31));
  row("older", "anonymous", hours(24 * 400));
  row("others", "bob@example.com", hours(24 * 400));

  // The reply is the number of deleted rows, here "old" and "older". The other user's row is
  // neither deleted nor counted.
  EXPECT_EQ(call("transcriptions_delete_older_than_days", {{"days", 30}}), CommandResult(Json(2)));
  EXPECT_EQ(column(db_, "SELECT id FROM transcriptions ORDER BY id"), (std::vector<std::string>{"new", "others"}));

  // Far beyond any stored time: nothing is older, and nothing fails.
  EXPECT_EQ(call("transcriptions_delete_older_than_days", {{"days", 2147483647}}), CommandResult(Json(0)));
  // Negative days count as 0: everything of the owner created before now goes.
  EXPECT_EQ(call("transcriptions_delete_older_than_days", {{"days", -3}}), CommandResult(Json(1)));
  EXPECT_EQ(column(db_, "SELECT id FROM transcriptions"), std::vector<std::string>{"others"});

  // Signed out, another account's id replies null and deletes nothing; its owner deletes it.
  EXPECT_EQ(call("transcriptions_delete_by_id", {{"id", "others"}}), CommandResult(Json(nullptr)));
  // An id that does not exist gets the same reply as another account's id, so the caller cannot
  // tell the two apart.
  EXPECT_EQ(call("transcriptions_delete_by_id", {{"id", "never-was"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(column(db_, "SELECT id FROM transcriptions"), std::vector<std::string>{"others"});
  sign_in("bob@example.com");
  EXPECT_EQ(call("transcriptions_delete_by_id", {{"id", "others"}}), CommandResult(Json(nullptr)));
  EXPECT_TRUE(column(db_, "SELECT id FROM transcriptions").empty());
}

TEST_F(DataCommands, DatabaseFailuresAnswerTheirDisplayText) {
  ASSERT_TRUE(insert_transcription(db_, testing::transcription("t", "anonymous", "2026-01-01T00:00:00+00:00")));
  // Spoils the stored time directly, so the failure arises while a row is converted and not in the
  // SQL statement.
  testing::exec(db_, "UPDATE transcriptions SET created_at = 'soon'");
  EXPECT_EQ(call("transcriptions_list", {{"limit", 5}}),
            error_text("sqlite: conversion error in column 7 (created_at): \"soon\": expected a digit at position 1"));

  // A missing table makes the statement itself fail. The add has to stop there, as an event would
  // announce a snippet that was not stored.
  testing::exec(db_, "DROP TABLE snippets");
  EXPECT_EQ(call("snippets_list"), error_text("sqlite: no such table: snippets"));
  EXPECT_EQ(call("snippets_add", {{"name", "n"}, {"content", "c"}, {"localOnly", false}}),
            error_text("sqlite: no such table: snippets"));
  EXPECT_TRUE(sync_->snippets().empty());
}

// ----------------------------------------------------------------------------------------------- dictionary

TEST_F(DataCommands, DictionaryAddStoresReturnsAndPushes) {
  auto added = call("dictionary_add", {{"text", "nuvek"}, {"replacement", "Nuvek"}});
  ASSERT_TRUE(added) << added.error().dump();
  const auto& dto = *added;
  // id, text, replacement, created_at and updated_at: the owner is not part of the reply.
  EXPECT_EQ(dto.size(), 5u);
  const auto id = dto.at("id").get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(dto.at("text"), "nuvek");
  EXPECT_EQ(dto.at("replacement"), "Nuvek");
  EXPECT_TRUE(is_rfc3339(dto.at("created_at")));
  // A new entry has one time in both fields; a later edit makes them differ.
  EXPECT_EQ(dto.at("created_at"), dto.at("updated_at"));
  // The last two fields are the auto-learned flag and the language, which a word added by this
  // command leaves at false and empty.
  EXPECT_EQ(sync_->dict(), (std::vector<DictEventRequest>{{"add", id, "nuvek", "Nuvek", false, std::nullopt}}));

  // A null or missing replacement stores none and pushes none.
  auto bare = call("dictionary_add", {{"text", "Zed"}, {"replacement", nullptr}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->at("replacement"), nullptr);
  ASSERT_TRUE(call("dictionary_add", {{"text", "apple"}}));
  auto pushed = sync_->dict();
  // Two and not three, because the first word's event was taken out by the earlier dict() call.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].replacement, std::nullopt);

  auto listed = call("dictionary_list");
  // Sorted without regard to case: by byte value, "Zed" would come before "apple".
  EXPECT_EQ(ids(listed, "text"), (std::vector<std::string>{"apple", "nuvek", "Zed"}));
  EXPECT_EQ(listed->at(1), dto);
  EXPECT_EQ(column(db_, "SELECT DISTINCT user_id FROM dictionary_entries"), std::vector<std::string>{"anonymous"});
  // Pushes that succeed write no warning.
  EXPECT_EQ(logged_, "");
}

TEST_F(DataCommands, DictionaryPushFailuresAreOnlyLogged) {
  // From here each push fails, yet the three commands must report success: the change is stored
  // locally, and the failure shows up as a warning that names the command.
  sync_->fail_with("api: no auth session");
  auto added = call("dictionary_add", {{"text", "w"}});
  ASSERT_TRUE(added);
  const auto id = added->at("id").get<std::string>();
  EXPECT_EQ(call("dictionary_edit", {{"id", id}, {"text", "w2"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("dictionary_delete", {{"id", id}}), CommandResult(Json(nullptr)));
  for (auto line : {"WARN nuvek_core::ipc::dictionary: dictionary_add sync push failed: api: no auth session",
                    "WARN nuvek_core::ipc::dictionary: dictionary_edit sync push failed: api: no auth session",
                    "WARN nuvek_core::ipc::dictionary: dictionary_delete sync push failed: api: no auth session"})
    EXPECT_NE(logged_.find(line), std::string::npos) << logged_;
  // A delete marks the row and keeps it, with the text of the last edit.
  EXPECT_EQ(column(db_, "SELECT text FROM dictionary_entries WHERE deleted_at IS NOT NULL"),
            std::vector<std::string>{"w2"});
}

TEST_F(DataCommands, DictionaryEditAndDelete) {
  sign_in("ann@example.com");
  auto id = call("dictionary_add", {{"text", "w"}, {"replacement", "W"}})->at("id").get<std::string>();
  // Drops the add event, so that the next check sees the edit alone.
  sync_->dict();

  // An edit without a replacement clears the stored one: "W" is gone from the row and absent from
  // the event.
  EXPECT_EQ(call("dictionary_edit", {{"id", id}, {"text", "word"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(sync_->dict(), (std::vector<DictEventRequest>{{"edit", id, "word", std::nullopt, false, std::nullopt}}));
  auto listed = call("dictionary_list");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).at("replacement"), nullptr);
  EXPECT_NE(listed->at(0).at("updated_at"), listed->at(0).at("created_at"));

  EXPECT_EQ(call("dictionary_edit", {{"id", "missing"}, {"text", "x"}, {"replacement", "y"}}),
            error_text("entry not found after update"));
  // An edit that matched no row must send nothing.
  EXPECT_TRUE(sync_->dict().empty());

  EXPECT_EQ(call("dictionary_delete", {{"id", id}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("dictionary_list"), CommandResult(Json::array()));
  // A tombstone cannot be edited: an "edit" would bring the entry back on every other device.
  EXPECT_EQ(call("dictionary_edit", {{"id", id}, {"text", "ghost"}, {"replacement", "G"}}),
            error_text("entry not found after update"));
  // The row still exists as a tombstone, with the text it had before the refused edit.
  EXPECT_EQ(column(db_, "SELECT text FROM dictionary_entries"), std::vector<std::string>{"word"});
  // Deleting an unknown id succeeds and still pushes.
  EXPECT_EQ(call("dictionary_delete", {{"id", "unknown"}}), CommandResult(Json(nullptr)));
  // The refused edit of the tombstone must not show up between the two deletes.
  EXPECT_EQ(sync_->dict(),
            (std::vector<DictEventRequest>{{"delete", id, std::nullopt, std::nullopt, false, std::nullopt},
                                           {"delete", "unknown", std::nullopt, std::nullopt, false, std::nullopt}}));
  EXPECT_TRUE(column(db_, "SELECT seq FROM sync_outbox").empty()) << "a flush that succeeded empties the outbox";

  // Signed out, the entries of the signed-in user are not listed.
  ASSERT_TRUE(call("dictionary_add", {{"text", "mine"}}));
  // With the session cleared the owner is "anonymous" again, who has no entries in this test.
  session_->clear();
  EXPECT_EQ(call("dictionary_list"), CommandResult(Json::array()));
}

// ------------------------------------------------------------------------------------------------- snippets

TEST_F(DataCommands, SnippetsAddListAndLocalOnly) {
  auto local = call("snippets_add", {{"name", "addr"}, {"content", "1 Main St"}, {"localOnly", true}});
  ASSERT_TRUE(local) << local.error().dump();
  EXPECT_EQ(local->at("local_only"), true);
  // A local-only snippet is stored, but no event is made for it.
  EXPECT_TRUE(sync_->snippets().empty());

  auto synced = call("snippets_add", {{"name", "Bye"}, {"content", "Cheers"}, {"localOnly", false}});
  ASSERT_TRUE(synced);
  const auto id = synced->at("id").get<std::string>();
  EXPECT_EQ(sync_->snippets(), (std::vector<SnippetEventRequest>{{"add", id, "Bye", "Cheers"}}));
  EXPECT_EQ(synced->size(), 6u);

  auto listed = call("snippets_list");
  // Ordered without regard to case, as "Bye" would come first by byte value.
  EXPECT_EQ(ids(listed, "name"), (std::vector<std::string>{"addr", "Bye"}));
  EXPECT_EQ(listed->at(1), *synced);
}

TEST_F(DataCommands, SnippetsEditPushesByTheChangeOfLocalOnly) {
  auto id = call("snippets_add", {{"name", "n"}, {"content", "c"}, {"localOnly", false}})->at("id").get<std::string>();
  sync_->snippets();
  // Derives the content from the name, so an edit to "a" must push the content "a!" too.
  auto edit = [&](std::string name, bool local_only) {
    return call("snippets_edit", {{"id", id}, {"name", name}, {"content", name + "!"}, {"localOnly", local_only}});
  };

  // The event depends on the stored flag and the new one: synced to synced gives an edit, synced
  // to local a delete, local to local nothing, and local to synced an add. Each call starts from
  // the state that the one before it left, so their order cannot be changed.
  EXPECT_EQ(edit("a", false), CommandResult(Json(nullptr)));
  EXPECT_EQ(sync_->snippets(), (std::vector<SnippetEventRequest>{{"edit", id, "a", "a!"}}));
  EXPECT_EQ(edit("b", true), CommandResult(Json(nullptr)));
  EXPECT_EQ(sync_->snippets(), (std::vector<SnippetEventRequest>{{"delete", id, std::nullopt, std::nullopt}}));
  // The stored flag has to change together with the event, because the next edit is judged by it.
  EXPECT_TRUE((*get_snippet(db_, "anonymous", id))->local_only);
  EXPECT_EQ(edit("c", true), CommandResult(Json(nullptr)));
  EXPECT_TRUE(sync_->snippets().empty());
  EXPECT_EQ(edit("d", false), CommandResult(Json(nullptr)));
  EXPECT_EQ(sync_->snippets(), (std::vector<SnippetEventRequest>{{"add", id, "d", "d!"}}));
  EXPECT_FALSE((*get_snippet(db_, "anonymous", id))->local_only);

  EXPECT_EQ(call("snippets_edit", {{"id", "nope"}, {"name", "x"}, {"content", "y"}, {"localOnly", false}}),
            error_text("snippet not found"));
  EXPECT_TRUE(sync_->snippets().empty());

  // The snippet is synced at this point, so the next two edits go through both changes of the flag
  // while the service fails. Each logs its own text, and the row is changed all the same.
  sync_->fail_with("http: connection refused");
  EXPECT_EQ(edit("e", true), CommandResult(Json(nullptr)));
  EXPECT_EQ(edit("f", false), CommandResult(Json(nullptr)));
  EXPECT_NE(logged_.find("snippets_edit (synced\u2192local) sync delete failed: http: connection refused"),
            std::string::npos)
      << logged_;
  EXPECT_NE(logged_.find("snippets_edit (local\u2192synced) sync add failed: http: connection refused"),
            std::string::npos)
      << logged_;
  EXPECT_EQ((*get_snippet(db_, "anonymous", id))->name, "f");
}

// A stale flag of the caller must neither leave a synced snippet on the service nor send a local-only one's id;
// only for an id the user has no row for does the caller's flag decide.
TEST_F(DataCommands, SnippetsDeleteFollowsTheStoredLocalOnly) {
  auto add = [&](std::string name, bool local_only) {
    return call("snippets_add", {{"name", name}, {"content", "c"}, {"localOnly", local_only}})
        ->at("id")
        .get<std::string>();
  };
  auto local = add("l", true);
  auto synced = add("s", false);
  sync_->snippets();

  // Both flags are the opposite of what is stored. The synced snippet must still be deleted on the
  // service, and the local one must not be mentioned to it.
  EXPECT_EQ(call("snippets_delete", {{"id", synced}, {"localOnly", true}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("snippets_delete", {{"id", local}, {"localOnly", false}}), CommandResult(Json(nullptr)));
  // No row exists for these two ids, so the flag passed in decides: false pushes a delete, true
  // pushes nothing.
  EXPECT_EQ(call("snippets_delete", {{"id", "ghost"}, {"localOnly", false}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("snippets_delete", {{"id", "ghost-local"}, {"localOnly", true}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(sync_->snippets(), (std::vector<SnippetEventRequest>{{"delete", synced, std::nullopt, std::nullopt},
                                                                 {"delete", "ghost", std::nullopt, std::nullopt}}));
  EXPECT_EQ(call("snippets_list"), CommandResult(Json::array()));

  // A deleted snippet cannot be edited.
  EXPECT_EQ(call("snippets_edit", {{"id", synced}, {"name", "x"}, {"content", "y"}, {"localOnly", false}}),
            error_text("snippet not found"));
  EXPECT_TRUE(sync_->snippets().empty());
  EXPECT_EQ(call("snippets_list"), CommandResult(Json::array()));

  sync_->fail_with("api: unauthorized (401)");
  // Deleting a snippet that is already deleted succeeds, still tries to push, and logs the failure
  // of that push.
  EXPECT_EQ(call("snippets_delete", {{"id", synced}, {"localOnly", false}}), CommandResult(Json(nullptr)));
  EXPECT_NE(logged_.find("WARN nuvek_core::ipc::snippets: snippets_delete sync push failed: api: unauthorized (401)"),
            std::string::npos)
      << logged_;
}

// Signed in, a change lands in the outbox with the row, one transaction: the queued event is what a flush will
// send, and a change refused by the database queues nothing.
TEST_F(DataCommands, ASignedInChangeIsQueuedWithItsRow) {
  sign_in("ann@example.com");
  // A flush that fails leaves the queue as it is, which lets the test read the waiting event.
  sync_->fail_with("http: connection refused");
  auto added = call("dictionary_add", {{"text", "Nuvek"}});
  ASSERT_TRUE(added) << added.error().dump();
  const auto id = added->at("id").get<std::string>();
  EXPECT_EQ(column(db_, "SELECT collection || ' ' || user_id || ' ' || body || ' ' || attempts FROM sync_outbox"),
            std::vector<std::string>{"dictionary ann@example.com {\"op\":\"add\",\"id\":\"" + id +
                                     "\",\"text\":\"Nuvek\",\"is_auto_learned\":false} 0"});
  EXPECT_NE(logged_.find("dictionary_add sync push failed: http: connection refused"), std::string::npos) << logged_;

  // A synced snippet deleted with a stale local-only flag: the stored flag decides, the delete is queued, in the
  // place of the add it follows (the entry's one pending state, of an entry the service was never sent).
  auto snippet = call("snippets_add", {{"name", "sig"}, {"content", "Ann"}, {"localOnly", false}});
  ASSERT_TRUE(snippet);
  const auto sid = snippet->at("id").get<std::string>();
  EXPECT_EQ(call("snippets_delete", {{"id", sid}, {"localOnly", true}}), CommandResult(Json(nullptr)));
  // One row and not two: the delete took the place of the add that was still waiting.
  EXPECT_EQ(column(db_, "SELECT body || ' ' || held FROM sync_outbox WHERE collection = 'snippets' ORDER BY seq"),
            (std::vector<std::string>{R"({"op":"delete","id":")" + sid + R"("} 0)"}));
  // Removes the tombstone for good, so that the empty table checked below shows that the refused
  // add stored nothing.
  testing::exec(db_, "DELETE FROM snippets");

  // Makes every insert into the outbox fail. ABORT undoes just the failing statement and leaves
  // the transaction open, so an entry row written before it disappears only if the command rolls
  // the whole transaction back.
  testing::exec(db_,
                "CREATE TRIGGER refuse_outbox BEFORE INSERT ON sync_outbox "
                "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END");
  EXPECT_EQ(call("dictionary_add", {{"text", "lost"}}), error_text("sqlite: outbox refused"));
  EXPECT_EQ(call("snippets_add", {{"name", "n"}, {"content", "c"}, {"localOnly", false}}),
            error_text("sqlite: outbox refused"));
  EXPECT_EQ(column(db_, "SELECT text FROM dictionary_entries"), std::vector<std::string>{"Nuvek"})
      << "no change is stored without its event";
  EXPECT_TRUE(column(db_, "SELECT id FROM snippets").empty());
  // A local-only snippet has no event, so nothing stands in its way.
  EXPECT_TRUE(call("snippets_add", {{"name", "l"}, {"content", "c"}, {"localOnly", true}}));
}

// Edits and deletes address the current user's rows only.
TEST_F(DataCommands, AnotherAccountsRowsCannotBeEditedOrDeleted) {
  // Writing the other user's rows directly queues no event, so the outbox is still empty when the
  // commands run.
  ASSERT_TRUE(upsert_dictionary_entry(db_, testing::entry("theirs", "bob@example.com", "bob's", "B")));
  ASSERT_TRUE(upsert_snippet(db_, testing::snippet("their-snippet", "bob@example.com", "sig", "Bob")));
  sign_in("ann@example.com");
  EXPECT_EQ(call("dictionary_edit", {{"id", "theirs"}, {"text", "x"}}), error_text("entry not found after update"));
  EXPECT_EQ(call("snippets_edit", {{"id", "their-snippet"}, {"name", "x"}, {"content", "y"}, {"localOnly", false}}),
            error_text("snippet not found"));
  // A refused edit may leave neither a queued nor a pushed event, which would carry the other
  // account's id to the service.
  EXPECT_TRUE(column(db_, "SELECT seq FROM sync_outbox").empty());
  EXPECT_TRUE(sync_->dict().empty());
  EXPECT_TRUE(sync_->snippets().empty());

  // A delete answers null whether or not it matched a row, so the tables have to show that nothing
  // was marked.
  EXPECT_EQ(call("dictionary_delete", {{"id", "theirs"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("snippets_delete", {{"id", "their-snippet"}, {"localOnly", false}}), CommandResult(Json(nullptr)));
  // quote() turns a missing deleted_at into the word NULL; joining a plain NULL with || would make
  // the whole value NULL.
  EXPECT_EQ(column(db_, "SELECT text || ' ' || quote(deleted_at) FROM dictionary_entries"),
            std::vector<std::string>{"bob's NULL"});
  EXPECT_EQ(column(db_, "SELECT name || ' ' || quote(deleted_at) FROM snippets"), std::vector<std::string>{"sig NULL"});
}

}  // namespace
}  // namespace nuvek::db
