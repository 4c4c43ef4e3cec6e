#include "db/sqlite.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "runtime/guard.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace nuvek::db {
namespace {

using detail::exec;
using detail::Statement;

constexpr std::string_view kTarget = "nuvek_core::db::connection";

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS transcriptions (
  id TEXT PRIMARY KEY,
  user_id TEXT,
  raw_text TEXT NOT NULL,
  formatted_text TEXT NOT NULL,
  translated_text TEXT,
  source_language TEXT NOT NULL DEFAULT 'auto',
  was_translated INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  recording_duration REAL,
  speech_duration REAL,
  stt_latency_ms INTEGER,
  format_latency_ms INTEGER,
  translate_latency_ms INTEGER,
  backend TEXT
);
CREATE INDEX IF NOT EXISTS idx_transcriptions_created_at ON transcriptions (user_id, created_at DESC);
CREATE TABLE IF NOT EXISTS dictionary_entries (
  id TEXT PRIMARY KEY,
  user_id TEXT,
  text TEXT NOT NULL,
  replacement TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  event_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_dictionary_user_text ON dictionary_entries (user_id, text COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS snippets (
  id TEXT PRIMARY KEY,
  user_id TEXT,
  name TEXT NOT NULL,
  content TEXT NOT NULL,
  local_only INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  event_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_snippets_user_name ON snippets (user_id, name COLLATE NOCASE);
)sql";

constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE workflows (
  id TEXT NOT NULL PRIMARY KEY,
  body TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_workflows_updated_at ON workflows (updated_at DESC);
)sql";

constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE custom_endpoints (
  url TEXT PRIMARY KEY,
  model_id TEXT NOT NULL,
  label TEXT,
  created_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE tone_styles (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  prompt_text TEXT NOT NULL,
  icon_system_name TEXT,
  source TEXT NOT NULL,
  server_version INTEGER,
  created_at INTEGER
);
)sql";

// Every change of a signed-in user's dictionary or snippets waits here, as the event that will be sent, until
// the service has taken it.
constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE sync_outbox (
  seq INTEGER PRIMARY KEY,
  collection TEXT NOT NULL,
  user_id TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE INDEX idx_sync_outbox_user ON sync_outbox (collection, user_id, seq);
)sql";

// Owners are e-mail addresses folded to lower case (ASCII letters, as lower() folds them): the rows and queued
// changes stored under another spelling of the same address before sign-ins folded it now belong to that account.
constexpr std::string_view kMigration6 = R"sql(
UPDATE transcriptions SET user_id = lower(user_id) WHERE user_id <> lower(user_id);
UPDATE dictionary_entries SET user_id = lower(user_id) WHERE user_id <> lower(user_id);
UPDATE snippets SET user_id = lower(user_id) WHERE user_id <> lower(user_id);
UPDATE sync_outbox SET user_id = lower(user_id) WHERE user_id <> lower(user_id);
)sql";

// The dictation pipeline named its rows by the session's address as the sign-in gave it, after the others were
// folded: those dictations belong to the folded account too.
constexpr std::string_view kMigration7 = R"sql(
UPDATE transcriptions SET user_id = lower(user_id) WHERE user_id <> lower(user_id);
)sql";

// Whether the service has refused a queued change sent on its own, and what that said.
constexpr std::string_view kMigration8 = R"sql(
ALTER TABLE sync_outbox ADD COLUMN refusal INTEGER NOT NULL DEFAULT 0;
)sql";

// One pending state per entry in place of a log of its events, and seqs never given twice: a flush tells a state
// that was replaced while its request was out from the one that replaced it by the seq. An entry's queued events
// become its latest one; the service holds it unless its first event was an add, and may hold it when one of them
// had no known outcome (a 5xx, a transport failure, an answer that did not read). What the service refused on its
// own while it took other events keeps its status; a mark from a flush that took nothing is no proof and goes.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE sync_outbox_pending (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  collection TEXT NOT NULL,
  user_id TEXT NOT NULL,
  entry_id TEXT,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  refusal INTEGER NOT NULL DEFAULT 0,
  held INTEGER NOT NULL DEFAULT 0,
  remote TEXT
);
WITH queued AS (
  SELECT o.*, CASE WHEN json_valid(body) AND json_type(body, '$.id') = 'text' AND json_type(body, '$.op') = 'text'
                   THEN json_extract(body, '$.id') END AS entry
  FROM sync_outbox o
), ranked AS (
  SELECT q.*,
         first_value(json_extract(CASE WHEN entry IS NOT NULL THEN body END, '$.op')) OVER entry_events AS first_op,
         max(CASE WHEN last_error LIKE 'api: status 5%' OR last_error LIKE 'api: http: %' OR
                       last_error LIKE 'api: decode: %' THEN 1 ELSE 0 END) OVER entry_events AS unknown,
         row_number() OVER (PARTITION BY collection, user_id, coalesce(entry, '#' || seq) ORDER BY seq DESC) AS latest
  FROM queued q
  WINDOW entry_events AS (PARTITION BY collection, user_id, coalesce(entry, '#' || seq) ORDER BY seq
                          ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)
)
INSERT INTO sync_outbox_pending (seq, collection, user_id, entry_id, body, created_at, attempts, last_error, refusal,
                                 held)
SELECT seq, collection, user_id, entry, body, created_at, attempts, last_error,
       CASE WHEN refusal >= 2 AND last_error GLOB 'api: status [45][0-9][0-9]*'
            THEN CAST(substr(last_error, 13, 3) AS INTEGER) ELSE 0 END,
       CASE WHEN first_op = 'add' THEN (CASE WHEN unknown THEN 2 ELSE 0 END) ELSE 1 END
FROM ranked WHERE latest = 1;
DROP TABLE sync_outbox;
ALTER TABLE sync_outbox_pending RENAME TO sync_outbox;
CREATE INDEX idx_sync_outbox_user ON sync_outbox (collection, user_id, seq);
CREATE UNIQUE INDEX idx_sync_outbox_entry ON sync_outbox (collection, user_id, entry_id);
)sql";

// Runs every statement of a batch in order.
std::expected<void, DbError> run_batch(sqlite3* conn, std::string_view sql) {
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(conn, rest, static_cast<int>(end - rest), &stmt, &tail) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(detail::last_error(conn));
    }
    rest = tail ? tail : end;
    if (!stmt) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(detail::last_error(conn));
  }
  return {};
}

std::expected<int64_t, DbError> user_version(sqlite3* conn) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn, "PRAGMA user_version"));
  NUVEK_DB_TRY(row, stmt.step());
  if (!row) return std::unexpected(DbError::sql("PRAGMA user_version returned no row"));
  return stmt.integer(0);
}

// The runner's errors; the caller wraps them as migration errors.
std::expected<void, std::string> migrate(sqlite3* conn) {
  auto version = user_version(conn);
  if (!version) return std::unexpected(version.error().message);
  const auto& all = migrations();
  const auto latest = static_cast<int64_t>(all.size());
  if (*version == latest) return {};
  if (*version > latest)
    return std::unexpected(
        fmt::format("database version {} is newer than the latest known version {}", *version, latest));
  if (*version < 0) return std::unexpected(fmt::format("invalid database version {}", *version));

  auto tx = detail::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error().message);
  for (int64_t n = *version + 1; n <= latest; ++n) {
    if (auto r = run_batch(conn, all[static_cast<size_t>(n - 1)]); !r)
      return std::unexpected(fmt::format("migration {} failed: {}", n, r.error().message));
  }
  // A pragma takes no bound parameters; the value is this build's constant.
  if (auto r = exec(conn, fmt::format("PRAGMA user_version = {}", latest)); !r)
    return std::unexpected(r.error().message);
  if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
  log::info(kTarget, "database schema migrated from version {} to {}", *version, latest);
  return {};
}

}  // namespace

DbError DbError::sql(std::string message, int code, int extended_code) {
  return DbError{Kind::Sql, std::move(message), code, extended_code};
}
DbError DbError::migration(std::string message) { return DbError{Kind::Migration, std::move(message), 0, 0}; }
DbError DbError::no_project_dirs() { return DbError{Kind::NoProjectDirs, {}, 0, 0}; }
DbError DbError::io(std::string message) { return DbError{Kind::Io, std::move(message), 0, 0}; }

std::string DbError::display() const {
  switch (kind) {
    case Kind::Sql: return "sqlite: " + message;
    case Kind::Migration: return "migration: " + message;
    case Kind::NoProjectDirs: return "no project dirs available";
    case Kind::Io: return "io: " + message;
  }
  return message;
}

const std::vector<std::string_view>& migrations() {
  static const std::vector<std::string_view> all = {kMigration1, kMigration2, kMigration3, kMigration4, kMigration5,
                                                    kMigration6, kMigration7, kMigration8, kMigration9};
  return all;
}

Db::Shared::~Shared() {
  if (conn) sqlite3_close_v2(conn);
}

std::expected<void, DbError> Db::begin_transaction(sqlite3* conn) { return exec(conn, "BEGIN DEFERRED"); }
std::expected<void, DbError> Db::commit_transaction(sqlite3* conn) { return exec(conn, "COMMIT"); }
void Db::rollback_transaction(sqlite3* conn) {
  // Rolls back whatever ran since BEGIN; an error here leaves nothing more to undo.
  if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Db::expect_off_workers(const std::source_location& where) {
  if (!runtime::blocking_guard_enabled()) return;
  runtime::expect_blocking_allowed(
      fmt::format("database access in {} ({}:{})", where.function_name(), where.file_name(), where.line()));
}

void Db::poisoned_abort() {
  std::fputs("fatal: db mutex poisoned\n", stderr);
  std::fflush(nullptr);
  std::abort();
}

std::expected<Db, DbError> Db::open(const platform::AppPaths& paths) {
  if (paths.data_dir.empty()) return std::unexpected(DbError::no_project_dirs());
  if (auto made = platform::ensure_private_dir(paths.data_dir); !made)
    return std::unexpected(DbError::io(made.error()));
  return open_database_file(paths.data_dir / kDatabaseFileName);
}

std::expected<Db, DbError> open_database_file(const std::filesystem::path& path) {
  auto shared = std::make_shared<Db::Shared>();
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &shared->conn, kFlags, nullptr) != SQLITE_OK)
    return std::unexpected(detail::last_error(shared->conn));
  sqlite3_extended_result_codes(shared->conn, 1);
  if (sqlite3_busy_timeout(shared->conn, 5000) != SQLITE_OK) return std::unexpected(detail::last_error(shared->conn));
  // The pragma answers with the mode now in force; a file that cannot take the write-ahead log (an in-memory
  // database, some network file systems) keeps another one and still works, only with readers waiting on writers.
  {
    NUVEK_DB_TRY(stmt, Statement::prepare(shared->conn, "PRAGMA journal_mode = WAL"));
    NUVEK_DB_TRY(row, stmt.step());
    std::string mode = "unknown";
    if (row) {
      if (auto m = stmt.text(0)) mode = *m;
    }
    if (mode != "wal")
      log::warn(kTarget, "database {} stays in journal mode {} instead of the write-ahead log", path.string(), mode);
  }
  if (auto r = exec(shared->conn, "PRAGMA foreign_keys = ON"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = migrate(shared->conn); !r) return std::unexpected(DbError::migration(std::move(r.error())));
  return Db(std::move(shared));
}

}  // namespace nuvek::db
