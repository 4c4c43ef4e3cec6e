// The local data store: one SQLite database file per user ("nuvek.db" in the data folder) holding the
// transcription history, the dictionary, the snippets, the outbox of changes waiting to be sent and the workflow
// tables, with its schema migrations. Here the database handle and the statements over the dictation data; beside
// it the rows (rows.hpp), the records the front-end receives (records.hpp), the outbox and the events for the
// service (events.hpp), and the dictation's view of the store (dictation_store.hpp), whose in-memory form serves
// tests and runs without a database file.
#pragma once

#include "auth/session.hpp"
#include "db/records.hpp"
#include "db/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;

namespace nuvek::platform {
struct AppPaths;
}

namespace nuvek::db {

// ---------------------------------------------------------------------------------------------------------------
// The database handle and its error.

struct DbError {
  enum class Kind { Sql, Migration, NoProjectDirs, Io };
  Kind kind = Kind::Sql;
  std::string message;    // the SQLite text, the migration runner's text or the operating system's text
  int code = 0;           // SQLite primary result code (Sql)
  int extended_code = 0;  // SQLite extended result code (Sql)

  static DbError sql(std::string message, int code = 0, int extended_code = 0);
  static DbError migration(std::string message);
  static DbError no_project_dirs();
  static DbError io(std::string message);

  // "sqlite: …", "migration: …", "no project dirs available", "io: …".
  std::string display() const;
};

// The number of schema migrations; a current database has this user version.
inline constexpr int kSchemaVersion = 9;
inline constexpr std::string_view kDatabaseFileName = "nuvek.db";

// The one shared connection behind one lock. Copies share both; the connection closes with the last copy.
class Db {
 public:
  // Creates the data folder when needed and opens "nuvek.db" in it.
  static std::expected<Db, DbError> open(const platform::AppPaths& paths);
  // Opens (creating when needed) the database at `path`, configures the connection (write-ahead log, foreign
  // keys, 5 s busy timeout) and brings the schema to the latest version in one transaction.
  friend std::expected<Db, DbError> open_database_file(const std::filesystem::path& path);

  // Runs `work(connection)` under the lock and returns what it returns. The lock is not re-entrant: `work` never
  // calls `with_conn` or `with_transaction` again; it composes the statements that take the connection instead. An
  // exception escaping `work` poisons the handle; every later use stops the process. Both forms block on the lock and
  // on SQLite's busy wait: in debug and sanitizer builds a call on a runtime worker thread stops the process, naming
  // the function that made it.
  template <class F>
  std::invoke_result_t<F&, sqlite3*> with_conn(F&& work,
                                               std::source_location where = std::source_location::current()) const {
    expect_off_workers(where);
    return with_locked<false>(std::forward<F>(work));
  }

  // Runs `work(connection)` under the lock inside one transaction, committed when `work` succeeds (its result
  // is an std::expected<…, DbError>) and rolled back otherwise, so a change is stored whole or not at all.
  template <class F>
  std::invoke_result_t<F&, sqlite3*> with_transaction(
      F&& work, std::source_location where = std::source_location::current()) const {
    expect_off_workers(where);
    return with_locked<true>(std::forward<F>(work));
  }

 private:
  template <bool Transaction, class F>
  std::invoke_result_t<F&, sqlite3*> with_locked(F&& work) const {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.poisoned) poisoned_abort();
    try {
      if constexpr (!Transaction) {
        return std::invoke(work, s.conn);
      } else {
        if (auto begun = begin_transaction(s.conn); !begun) return std::unexpected(std::move(begun.error()));
        auto result = std::invoke(work, s.conn);
        if (result) {
          if (auto committed = commit_transaction(s.conn); !committed) {
            rollback_transaction(s.conn);
            return std::unexpected(std::move(committed.error()));
          }
        } else {
          rollback_transaction(s.conn);
        }
        return result;
      }
    } catch (...) {
      if constexpr (Transaction) rollback_transaction(s.conn);
      s.poisoned = true;
      throw;
    }
  }

  static std::expected<void, DbError> begin_transaction(sqlite3* conn);
  static std::expected<void, DbError> commit_transaction(sqlite3* conn);
  static void rollback_transaction(sqlite3* conn);
  static void expect_off_workers(const std::source_location& where);

  struct Shared {
    sqlite3* conn = nullptr;
    std::mutex mutex;
    bool poisoned = false;
    ~Shared();
  };
  explicit Db(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  [[noreturn]] static void poisoned_abort();

  std::shared_ptr<Shared> shared_;
};

std::expected<Db, DbError> open_database_file(const std::filesystem::path& path);

// The schema's migrations in order: migration N takes the user version from N-1 to N.
const std::vector<std::string_view>& migrations();

// ---------------------------------------------------------------------------------------------------------------
// Statements over the dictation data. Each takes the database handle (one statement, or one transaction, under
// the lock) or, to be composed inside `Db::with_transaction`, the connection itself. Statements that address one
// row by id address only the row of that owner: another user's id matches nothing. An id that matches no row
// changes nothing and is no error.

std::expected<void, DbError> insert_transcription(const Db& db, const TranscriptionRow& row);
// The owner's newest rows first (at most `limit`; none when `limit` is not positive).
std::expected<std::vector<TranscriptionRow>, DbError> list_transcriptions(const Db& db, std::string_view user_id,
                                                                          int64_t limit);
// Gives whether a row was deleted.
std::expected<bool, DbError> delete_transcription(const Db& db, std::string_view user_id, std::string_view id);
// Deletes the owner's rows created strictly before `cutoff`; gives their number.
std::expected<uint64_t, DbError> delete_transcriptions_before(const Db& db, std::string_view user_id, UtcTime cutoff);

// The owner's live entries, ordered by text with SQLite's NOCASE (ASCII letters folded, other bytes as they are).
std::expected<std::vector<DictionaryEntry>, DbError> list_dictionary_entries(const Db& db, std::string_view user_id);
// The owner's row with that id, deleted or not.
std::expected<std::optional<DictionaryEntry>, DbError> get_dictionary_entry(const Db& db, std::string_view user_id,
                                                                            std::string_view id);
std::expected<std::optional<DictionaryEntry>, DbError> get_dictionary_entry(sqlite3* conn, std::string_view user_id,
                                                                            std::string_view id);
std::expected<void, DbError> update_dictionary_text(const Db& db, std::string_view user_id, std::string_view id,
                                                    std::string_view text, UtcTime now);
std::expected<void, DbError> update_dictionary_replacement(const Db& db, std::string_view user_id, std::string_view id,
                                                           const std::optional<std::string>& replacement, UtcTime now);
// Text and replacement together: both change or neither does.
std::expected<void, DbError> update_dictionary_text_and_replacement(const Db& db, std::string_view user_id,
                                                                    std::string_view id, std::string_view text,
                                                                    const std::optional<std::string>& replacement,
                                                                    UtcTime now);
std::expected<void, DbError> update_dictionary_text_and_replacement(sqlite3* conn, std::string_view user_id,
                                                                    std::string_view id, std::string_view text,
                                                                    const std::optional<std::string>& replacement,
                                                                    UtcTime now);
std::expected<void, DbError> soft_delete_dictionary_entry(const Db& db, std::string_view user_id, std::string_view id,
                                                          UtcTime now);
std::expected<void, DbError> soft_delete_dictionary_entry(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                          UtcTime now);
// Inserts, or on an existing id of the same owner takes text, replacement, updated_at, deleted_at and event_id
// from `row` and keeps created_at. An existing id of another owner is left as it is (no error): a pulled event of
// one account never overwrites or deletes another account's row on this device.
std::expected<void, DbError> upsert_dictionary_entry(const Db& db, const DictionaryEntry& row);
std::expected<void, DbError> upsert_dictionary_entry(sqlite3* conn, const DictionaryEntry& row);

std::expected<std::vector<Snippet>, DbError> list_snippets(const Db& db, std::string_view user_id);
std::expected<std::optional<Snippet>, DbError> get_snippet(const Db& db, std::string_view user_id, std::string_view id);
std::expected<std::optional<Snippet>, DbError> get_snippet(sqlite3* conn, std::string_view user_id,
                                                           std::string_view id);
std::expected<void, DbError> update_snippet_local_only(const Db& db, std::string_view user_id, std::string_view id,
                                                       bool local_only, UtcTime now);
// Name, content and (when given) local_only together: all of them or none.
std::expected<void, DbError> update_snippet_fields(const Db& db, std::string_view user_id, std::string_view id,
                                                   std::string_view name, std::string_view content,
                                                   std::optional<bool> local_only, UtcTime now);
std::expected<void, DbError> update_snippet_fields(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                   std::string_view name, std::string_view content,
                                                   std::optional<bool> local_only, UtcTime now);
std::expected<void, DbError> soft_delete_snippet(const Db& db, std::string_view user_id, std::string_view id,
                                                 UtcTime now);
std::expected<void, DbError> soft_delete_snippet(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                 UtcTime now);
// Like `upsert_dictionary_entry`; on an existing id local_only keeps its stored value as well, and a local-only
// row is left as it is: its name, content and flag are this device's alone, whatever events come back (the
// "delete" that announced the switch to local-only among them).
std::expected<void, DbError> upsert_snippet(const Db& db, const Snippet& row);
std::expected<void, DbError> upsert_snippet(sqlite3* conn, const Snippet& row);

}  // namespace nuvek::db
