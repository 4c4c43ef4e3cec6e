// Opening the database: the folder and file on first start, the connection's settings, the migrations from
// every older schema version, and the refusals that leave a file untouched.
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "db/events.hpp"

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace nuvek::db {
namespace {

using testing::RawFile;
using testing::TempFolder;

// Both lists are compared as whole vectors with what names_of returns, so they have to stay in the
// ORDER BY name order. A migration that adds or drops a table or index needs the same change here.
const std::vector<std::string> kTables = {"custom_endpoints", "dictionary_entries", "snippets", "sync_outbox",
                                          "tone_styles",      "transcriptions",     "workflows"};
const std::vector<std::string> kIndexes = {"idx_dictionary_user_text",      "idx_snippets_user_name",
                                           "idx_sync_outbox_entry",         "idx_sync_outbox_user",
                                           "idx_transcriptions_created_at", "idx_workflows_updated_at"};

// The NOT LIKE filter hides SQLite's own objects, such as sqlite_sequence and the
// sqlite_autoindex_ entries that back primary keys. The type goes into the SQL text unescaped, so
// pass a plain literal such as "table" or "index".
std::vector<std::string> names_of(RawFile& f, std::string_view type) {
  return f.column(
      fmt::format("SELECT name FROM sqlite_master WHERE type = '{}' AND name NOT LIKE 'sqlite_%' ORDER BY name", type));
}

// A file as a build with only the first `version` migrations left it.
void write_old_schema(const std::filesystem::path& path, int version) {
  RawFile f(path);
  // Version 1 runs migrations()[0] alone and version 4 runs indices 0 to 3. The version must not
  // exceed the number of migrations, as the index is not checked.
  for (int i = 0; i < version; ++i) f.exec(std::string(migrations()[static_cast<size_t>(i)]));
  f.exec("PRAGMA user_version = " + std::to_string(version));
}

TEST(DbOpen, FirstStartCreatesFolderChainFileAndCurrentSchema) {
  TempFolder dir;
  // Neither "deep" nor "er" is made by the test, so opening has to create the whole chain of
  // parents and not just the last folder.
  auto paths = platform::AppPaths::under(dir.root() / "deep" / "er");
  auto db = Db::open(paths);
  ASSERT_TRUE(db) << db.error().display();
  const auto file = paths.data_dir / "nuvek.db";
  ASSERT_TRUE(std::filesystem::exists(file));

  // A second, separate connection reads what really reached the file. The write-ahead log mode is
  // stored in the file, so it shows up here as well, unlike the per-connection settings asked of
  // db below.
  RawFile f(file);
  EXPECT_EQ(f.integer("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(names_of(f, "table"), kTables);
  EXPECT_EQ(names_of(f, "index"), kIndexes);
  EXPECT_EQ(f.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Foreign keys and the busy timeout are settings of the app's own connection.
  EXPECT_EQ(testing::column(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  // The value is in milliseconds, so this is a wait of 5 s on a locked file.
  EXPECT_EQ(testing::column(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
}

TEST(DbOpen, ReopeningACurrentFileChangesNothingAndKeepsRows) {
  TempFolder dir;
  {
    // The inner scope closes this handle before the file is opened again, so the row has to come
    // from disk.
    auto db = testing::open_in(dir);
    ASSERT_TRUE(upsert_dictionary_entry(db, testing::entry("d1", "ann", "kept")));
  }
  auto again = open_database_file(dir.root() / "nuvek.db");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(testing::column(*again, "PRAGMA user_version"), std::vector<std::string>{std::to_string(kSchemaVersion)});
  auto rows = list_dictionary_entries(*again, "ann");
  ASSERT_TRUE(rows);
  // The size is asserted, not merely expected, because the next line indexes the first row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "kept");
}

TEST(DbOpen, VersionOneFileGetsTheLaterTablesAndKeepsItsRows) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 1);
  {
    RawFile f(file);
    // The insert leaves out local_only, so the check at the end reads the value the schema fills
    // in. The inner scope closes this connection before the migration starts.
    f.exec(
        "INSERT INTO snippets (id, user_id, name, content, created_at, updated_at) VALUES "
        "('s1', 'ann', 'sig', 'Best, Ann', '2025-05-05T05:05:05+00:00', '2025-05-05T05:05:05+00:00')");
  }
  auto db = open_database_file(file);
  ASSERT_TRUE(db) << db.error().display();
  RawFile f(file);
  EXPECT_EQ(f.integer("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(names_of(f, "table"), kTables);
  auto s = get_snippet(*db, "ann", "s1");
  // The result has two layers: the first test catches a failed query, the second a row that was
  // not found. Both must pass before the double dereference below.
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->content, "Best, Ann");
  EXPECT_FALSE((*s)->local_only);  // the column default
}

TEST(DbOpen, VersionZeroFileWithTheFirstTablesAlreadyThereMigrates) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 1);
  // Only the stamp goes back to 0, the tables stay. Migration then starts from the first script,
  // which has to accept that its tables already exist. The temporary RawFile closes at the end of
  // this statement, before the file is opened.
  RawFile(file).exec("PRAGMA user_version = 0");
  ASSERT_TRUE(open_database_file(file));
  RawFile f(file);
  EXPECT_EQ(f.integer("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(names_of(f, "table"), kTables);
}

TEST(DbOpen, AFailingMigrationRollsEverythingBack) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 1);
  // Migration 2 has no IF NOT EXISTS: a stray table of that name makes it fail.
  RawFile(file).exec("CREATE TABLE workflows (x INTEGER)");
  auto db = open_database_file(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbError::Kind::Migration);
  EXPECT_TRUE(db.error().display().starts_with("migration: ")) << db.error().display();
  EXPECT_NE(db.error().display().find("table workflows already exists"), std::string::npos) << db.error().display();

  RawFile f(file);
  // The version and the table list are the ones from before the failed open. The workflows table
  // listed here is the stray one, and the absence of custom_endpoints, tone_styles and sync_outbox
  // shows that no later table was left behind.
  EXPECT_EQ(f.integer("PRAGMA user_version"), 1);
  EXPECT_EQ(names_of(f, "table"),
            (std::vector<std::string>{"dictionary_entries", "snippets", "transcriptions", "workflows"}));
}

TEST(DbOpen, AFileOfANewerSchemaIsRefusedUntouched) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 1);
  // Derived from kSchemaVersion so that the file stays one step too new when a migration is added.
  const int newer = kSchemaVersion + 1;
  RawFile(file).exec("PRAGMA user_version = " + std::to_string(newer));
  auto db = open_database_file(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbError::Kind::Migration);
  EXPECT_EQ(db.error().display(), "migration: database version " + std::to_string(newer) +
                                      " is newer than the latest known version " + std::to_string(kSchemaVersion));
  RawFile f(file);
  EXPECT_EQ(f.integer("PRAGMA user_version"), newer);
  // Still just the three tables of version 1: the refusal comes before any migration runs.
  EXPECT_EQ(names_of(f, "table"), (std::vector<std::string>{"dictionary_entries", "snippets", "transcriptions"}));
}

TEST(DbOpen, AVersionFourFileGainsTheOutboxAndAVersionFiveFileIsCurrent) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 4);
  RawFile(file).exec(
      "INSERT INTO dictionary_entries (id, user_id, text, created_at, updated_at) VALUES "
      "('d', 'ann', 'kept', '2025-05-05T05:05:05+00:00', '2025-05-05T05:05:05+00:00')");
  {
    auto db = open_database_file(file);
    ASSERT_TRUE(db) << db.error().display();
    // enqueue_outbox works on the raw connection that with_transaction hands in, so the insert is
    // part of that transaction. The open handle goes out of scope before the file is inspected
    // below.
    auto queued = db->with_transaction([](sqlite3* conn) {
      return enqueue_outbox(conn, kDictionaryCollection, "ann", R"({"op":"delete","id":"d"})",
                            testing::at("2026-01-01T00:00:00+00:00"));
    });
    ASSERT_TRUE(queued) << queued.error().display();
  }
  RawFile f(file);
  EXPECT_EQ(f.integer("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(names_of(f, "table"), kTables);
  EXPECT_EQ(f.column("SELECT text FROM dictionary_entries"), std::vector<std::string>{"kept"});

  // Opened again at version 5: nothing runs, the queued entry is still there.
  auto again = open_database_file(file);
  ASSERT_TRUE(again) << again.error().display();
  auto entries = list_outbox(*again, kDictionaryCollection, "ann", 10);
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  // The body comes back byte for byte, and an entry that was never sent starts with 0 attempts.
  EXPECT_EQ((*entries)[0].body, R"({"op":"delete","id":"d"})");
  EXPECT_EQ((*entries)[0].attempts, 0);
}

// Rows and queued changes stored under "Ada@Example.com" before sign-ins folded the address belong to
// "ada@example.com", the id that account is known by now; other owners and other bytes are kept as they are.
TEST(DbOpen, AVersionFiveFileFindsEveryOwnersRowsUnderTheFoldedAddress) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 5);
  {
    RawFile f(file);
    const std::string t = "'2025-05-05T05:05:05+00:00'";
    // The last owner starts with the two UTF-8 bytes of a capital E with an acute accent. The hex
    // escape ends at the "v" because that is no hex digit; a letter from a to f in its place would
    // be read as part of the escape.
    for (const char* owner : {"Ada@Example.com", "ada@example.com", "anonymous", "\xC3\x89va@Example.com"}) {
      const std::string o = std::string("'") + owner + "'";
      // The id keeps the owner's original spelling, so the two Ada rows have different ids and can
      // stand side by side once their user_id is the same.
      const std::string id = std::string("'") + owner + "'";
      f.exec("INSERT INTO transcriptions (id, user_id, raw_text, formatted_text, created_at) VALUES (" + id + ", " + o +
             ", 'r', 'f', " + t + ")");
      f.exec("INSERT INTO dictionary_entries (id, user_id, text, created_at, updated_at) VALUES (" + id + ", " + o +
             ", 'w', " + t + ", " + t + ")");
      f.exec("INSERT INTO snippets (id, user_id, name, content, created_at, updated_at) VALUES (" + id + ", " + o +
             ", 'n', 'c', " + t + ", " + t + ")");
      // The body {} names no entry, so the two Ada rows remain separate when the outbox is later
      // reduced to one row per entry.
      f.exec("INSERT INTO sync_outbox (collection, user_id, body, created_at) VALUES ('dictionary', " + o + ", '{}', " +
             t + ")");
    }
  }
  auto db = open_database_file(file);
  ASSERT_TRUE(db) << db.error().display();
  // Only ASCII letters fold: "Example" becomes "example" while the accented capital keeps its
  // bytes. It sorts last because its first byte, 0xC3, is above all ASCII.
  const std::vector<std::string> want{"ada@example.com", "ada@example.com", "anonymous", "\xC3\x89va@example.com"};
  for (const char* table : {"transcriptions", "dictionary_entries", "snippets", "sync_outbox"})
    EXPECT_EQ(testing::column(*db, std::string("SELECT user_id FROM ") + table + " ORDER BY user_id"), want) << table;
  // The ordinary queries, given the folded address, now find the row stored under either spelling.
  EXPECT_EQ(list_dictionary_entries(*db, "ada@example.com")->size(), 2u);
  EXPECT_EQ(list_outbox(*db, kDictionaryCollection, "ada@example.com", 10)->size(), 2u);
}

// A version-six file: the dictation pipeline had filed the dictations under the address as the sign-in gave it,
// while the commands folded it; they belong to the folded account too. The queued changes it holds wait as
// never refused.
TEST(DbOpen, AVersionSixFileFindsTheDictationsUnderTheFoldedAddressAndKeepsItsQueue) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 6);
  {
    RawFile f(file);
    const std::string t = "'2025-05-05T05:05:05+00:00'";
    for (const char* owner : {"Ada@Example.com", "ada@example.com", "anonymous"}) {
      const std::string o = std::string("'") + owner + "'";
      f.exec("INSERT INTO transcriptions (id, user_id, raw_text, formatted_text, created_at) VALUES (" + o + ", " + o +
             ", 'r', 'f', " + t + ")");
    }
    // No refusal is given here, so the 0 expected below is filled in by the migration. The
    // attempts and the error text have to survive all later steps unchanged.
    f.exec(
        "INSERT INTO sync_outbox (collection, user_id, body, created_at, attempts, last_error) VALUES "
        "('dictionary', 'ada@example.com', '{}', " +
        t + ", 3, 'api: status 503: busy')");
  }
  auto db = open_database_file(file);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(testing::column(*db, "SELECT user_id FROM transcriptions ORDER BY user_id"),
            (std::vector<std::string>{"ada@example.com", "ada@example.com", "anonymous"}));
  EXPECT_EQ(list_transcriptions(*db, "ada@example.com", 10)->size(), 2u);
  auto queued = list_outbox(*db, kDictionaryCollection, "ada@example.com", 10);
  ASSERT_TRUE(queued) << queued.error().display();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].attempts, 3);
  EXPECT_EQ((*queued)[0].last_error, "api: status 503: busy");
  EXPECT_EQ((*queued)[0].refusal, 0);
}

// A version-eight file holds a log of events: each entry's become its one pending state, at its latest event's
// seq, with its latest error and attempts; whether the service holds the entry is read from its first event and
// from whether any of them had no known outcome; a refusal proven the event's own keeps its status, a mark from a
// flush that took nothing goes. Bodies that are no event stay as they are, each on its own. The next seq given is
// above every one the log gave.
TEST(DbOpen, AVersionEightLogOfEventsBecomesOnePendingStatePerEntry) {
  TempFolder dir;
  const auto file = dir.root() / "nuvek.db";
  write_old_schema(file, 8);
  {
    RawFile f(file);
    const std::string t = "'2025-05-05T05:05:05+00:00'";
    // Writes one event with an explicit seq, which the expected rows refer to. A null error
    // becomes SQL NULL, other errors a quoted literal. Values are not escaped, so a body or error
    // must not contain a single quote.
    auto row = [&](int seq, const char* user, const char* body, int attempts, const char* error, int refusal) {
      f.exec(
          fmt::format("INSERT INTO sync_outbox (seq, collection, user_id, body, created_at, attempts, last_error, "
                      "refusal) VALUES ({}, 'dictionary', '{}', '{}', {}, {}, {}, {})",
                      seq, user, body, t, attempts, error ? fmt::format("'{}'", error) : "NULL", refusal));
    };
    // Entry a: the row that remains is seq 2, the edit, with no error and refusal 0, since the
    // mark of seq 1 is not carried over. Its first event is an add that got a definite 422, so the
    // service does not hold it: held is 0.
    row(1, "ada", R"({"op":"add","id":"a","text":"one"})", 0, "api: status 422: no", 1);
    row(2, "ada", R"({"op":"edit","id":"a","text":"two"})", 0, nullptr, 0);
    // Entry b: the add ended in a 502, which leaves open whether the service took it, so held is
    // 2. The delete at seq 4 is the state that remains.
    row(3, "ada", R"({"op":"add","id":"b","text":"b"})", 0, "api: status 502: gateway", 1);
    row(4, "ada", R"({"op":"delete","id":"b"})", 0, nullptr, 0);
    // Entry c: the first event is an edit, so the service must already hold the entry and held is
    // 1. Refusal 2 together with "status 422" becomes refusal 422, and the 7 attempts are kept.
    row(5, "ada", R"({"op":"edit","id":"c","text":"c"})", 7, "api: status 422: bad", 2);
    // Neither this body nor the next names an entry: both rows keep their seq, get a NULL entry_id
    // and end with held 1.
    row(6, "ada", "{}", 0, nullptr, 0);
    row(7, "ada", "not json", 0, nullptr, 0);
    // The same entry id under another user is another entry, so this row must not be merged with
    // seq 1 and 2.
    row(8, "bob", R"({"op":"add","id":"a","text":"bobs"})", 0, nullptr, 0);
    // A timeout leaves the outcome unknown, so held is 2 even though attempts is 0.
    row(9, "ada", R"({"op":"add","id":"d","text":"d"})", 0, "api: http: Timeout was reached", 0);
  }
  auto db = open_database_file(file);
  ASSERT_TRUE(db) << db.error().display();
  // Each row is flattened to one string: seq, user, entry, body, attempts, error, refusal, held.
  // The coalesce calls are needed because joining a NULL with || would make the whole string NULL.
  EXPECT_EQ(testing::column(*db,
                            "SELECT seq || ' ' || user_id || ' ' || coalesce(entry_id, '-') || ' ' || body || ' ' || "
                            "attempts || ' ' || coalesce(last_error, '-') || ' ' || refusal || ' ' || held FROM "
                            "sync_outbox ORDER BY seq"),
            (std::vector<std::string>{
                R"(2 ada a {"op":"edit","id":"a","text":"two"} 0 - 0 0)", R"(4 ada b {"op":"delete","id":"b"} 0 - 0 2)",
                R"(5 ada c {"op":"edit","id":"c","text":"c"} 7 api: status 422: bad 422 1)", "6 ada - {} 0 - 0 1",
                "7 ada - not json 0 - 0 1", R"(8 bob a {"op":"add","id":"a","text":"bobs"} 0 - 0 0)",
                R"(9 ada d {"op":"add","id":"d","text":"d"} 0 api: http: Timeout was reached 0 2)"}));
  ASSERT_TRUE(db->with_transaction([](sqlite3* conn) {
    return enqueue_outbox(conn, kDictionaryCollection, "ada", R"({"op":"add","id":"e"})",
                          testing::at("2026-01-01T00:00:00+00:00"));
  }));
  // The highest seq in the log was 9, so the new entry gets 10.
  EXPECT_EQ(testing::column(*db, "SELECT seq FROM sync_outbox WHERE entry_id = 'e'"), std::vector<std::string>{"10"});
}

TEST(DbOpen, ADatabaseThatCannotTakeTheWriteAheadLogIsOpenedWithAWarning) {
  std::string logged;
  // Colour is off so that escape codes cannot split the text searched for, and the filter starts
  // at warnings. The logger writes into the local string from here on.
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Warn)}, &logged);
  TempFolder dir;
  auto file_db = testing::open_in(dir);
  EXPECT_EQ(logged.find("journal mode"), std::string::npos) << "a file takes the log: " << logged;
  // SQLite keeps an in-memory database in its own "memory" journal mode whatever is requested.
  // Opening must still succeed and only log the mismatch.
  auto memory = open_database_file(":memory:");
  ASSERT_TRUE(memory) << memory.error().display();
  EXPECT_NE(logged.find("database :memory: stays in journal mode memory instead of the write-ahead log"),
            std::string::npos)
      << logged;
  // Installs a logger without the capture, so that nothing writes to the local string after this
  // test returns.
  log::install_for_test(log::Options{.colour = false});
}

TEST(DbOpen, ATransactionKeepsAllOfItsStatementsOrNone) {
  TempFolder dir;
  auto db = testing::open_in(dir);
  const auto now = testing::at("2026-01-01T00:00:00+00:00");
  // The return type is spelled out because the returns have different types, an expected and a
  // std::unexpected, from which a lambda cannot deduce one.
  auto failed = db.with_transaction([&](sqlite3* conn) -> std::expected<void, DbError> {
    if (auto r = upsert_dictionary_entry(conn, testing::entry("d", "ann", "word")); !r) return r;
    if (auto r = enqueue_outbox(conn, kDictionaryCollection, "ann", "{}", now); !r) return r;
    // Both writes have succeeded by now, so the zero counts below can only come from a rollback
    // caused by the returned error.
    return std::unexpected(DbError::sql("refused by test"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(testing::column(db, "SELECT count(*) FROM dictionary_entries"), std::vector<std::string>{"0"});
  EXPECT_EQ(testing::column(db, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"0"});

  // The same two writes without the final error: both counts go from 0 to 1, which also shows that
  // the connection is usable after a rollback.
  ASSERT_TRUE(db.with_transaction([&](sqlite3* conn) -> std::expected<void, DbError> {
    if (auto r = upsert_dictionary_entry(conn, testing::entry("d", "ann", "word")); !r) return r;
    return enqueue_outbox(conn, kDictionaryCollection, "ann", "{}", now);
  }));
  EXPECT_EQ(testing::column(db, "SELECT count(*) FROM dictionary_entries"), std::vector<std::string>{"1"});
  EXPECT_EQ(testing::column(db, "SELECT count(*) FROM sync_outbox"), std::vector<std::string>{"1"});
}

TEST(DbOpen, FolderAndFileFailures) {
  // Default-built paths name no folder at all, which is an error of its own and not an Io failure.
  EXPECT_EQ(Db::open(platform::AppPaths{}).error().display(), "no project dirs available");

  TempFolder dir;
  // A regular file occupies the name of the data folder, so the folder cannot be created. The
  // temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(dir.root() / "data") << "a file where the folder belongs";
  auto blocked = Db::open(platform::AppPaths::under(dir.root()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, DbError::Kind::Io);
  // Just the prefix is compared, as the rest of the text depends on the operating system.
  EXPECT_TRUE(blocked.error().display().starts_with("io: ")) << blocked.error().display();

  // 4096 bytes of "x" lack the SQLite file header. SQLite opens files lazily, so the error appears
  // when a first statement reads the file, hence the kind Sql and not Io.
  std::ofstream(dir.root() / "junk.db") << std::string(4096, 'x');
  auto junk = open_database_file(dir.root() / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, DbError::Kind::Sql);
  EXPECT_EQ(junk.error().display(), "sqlite: file is not a database");
}

TEST(DbOpen, CopiesShareOneConnection) {
  TempFolder dir;
  auto db = testing::open_in(dir);
  Db copy = db;
  // A TEMP table is visible only on the connection that created it. Finding it through db proves
  // that the copy did not open a second connection.
  testing::exec(copy, "CREATE TEMP TABLE only_here (x)");
  EXPECT_EQ(testing::column(db, "SELECT name FROM temp.sqlite_master"), std::vector<std::string>{"only_here"});
}

TEST(DbOpen, StatementsFromManyThreadsAreSerialisedOnTheOneConnection) {
  TempFolder dir;
  auto db = testing::open_in(dir);
  constexpr int kThreads = 4;
  constexpr int kRows = 50;
  std::vector<std::thread> threads;
  // Counted atomically because the worker threads add to it at the same time; the check is made
  // once, after they have ended.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([db, t, &failures] {
      for (int i = 0; i < kRows; ++i) {
        auto id = std::to_string(t) + "-" + std::to_string(i);
        // Ids combine thread and index, such as "2-17", so no two threads insert the same one and
        // the total must be 4 * 50 = 200.
        if (!insert_transcription(db, testing::transcription(id, "ann", "2026-01-01T00:00:00+00:00"))) ++failures;
        if (!list_transcriptions(db, "ann", 5)) ++failures;
      }
    });
  // Joining comes before the count is read and before the locals go out of scope, as the threads
  // hold a reference to failures.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(testing::column(db, "SELECT count(*) FROM transcriptions"),
            std::vector<std::string>{std::to_string(kThreads * kRows)});
}

TEST(DbOpenDeathTest, AnEscapedExceptionPoisonsTheHandle) {
  // In this style the child process runs the test again from its start, so the setup and the
  // escaped exception below also happen in the child before the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder dir;
  auto db = testing::open_in(dir);
  // The exception reaches the caller unchanged, but the handle remembers that a call was left
  // halfway. The next use, on the line below, ends the process even though its own callback is
  // harmless.
  EXPECT_THROW(db.with_conn([](sqlite3*) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_DEATH(db.with_conn([](sqlite3*) { return 0; }), "db mutex poisoned");
}

// SQLite waits up to 5 s on a busy file: a statement on a worker of the runtime would stall every task behind it.
TEST(DbDeathTest, AStatementOnARuntimeWorkerStopsTheProcessNamingTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder t;
  auto db = open_database_file(t.root() / "nuvek.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(list_transcriptions(*db, "u", 10));  // off the workers: allowed
  // Kept in a lambda because the commas inside the braces would split the arguments of the
  // EXPECT_DEATH macro. The runtime and its threads are thus created in the child alone.
  auto on_a_worker = [&] {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    // The coroutine runs on the runtime's single worker, so the same call that succeeded above is
    // now made from a worker thread.
    rt.block_on([&]() -> runtime::asio::awaitable<void> {
      (void)list_transcriptions(*db, "u", 10);
      co_return;
    });
  };
  // The pattern requires the name of the calling function, and the wildcards around it allow for
  // whatever signature text the message carries.
  EXPECT_DEATH(on_a_worker(), "blocking call database access in .*list_transcriptions.* on a runtime worker thread");
}

}  // namespace
}  // namespace nuvek::db
