// The local data store: one SQLite database file per user ("nuvek.db" in the data folder) holding the
// transcription history, the dictionary, the snippets, the outbox of changes waiting to be sent and the workflow
// tables, with its schema migrations;
// the statements over the dictation data, the records the front-end receives, and the dictation's view of the
// store (`DictationStore`). The in-memory store serves tests and runs without a database file.
#pragma once

#include "auth/session.hpp"
#include "boundary/declare.hpp"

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

using auth::UtcTime;

// ---------------------------------------------------------------------------------------------------------------
// Rows of the dictation data. A row's user id is the owner's e-mail address, or "anonymous" (see
// `current_user_id_or_anonymous`); timestamps are UTC and stored as RFC 3339 text.

struct DictionaryEntry {
  std::string id;
  std::optional<std::string> user_id;
  std::string text;
  std::optional<std::string> replacement;
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<UtcTime> deleted_at;  // set: a tombstone
  std::optional<int64_t> event_id;    // the service event that wrote the row
  bool operator==(const DictionaryEntry&) const = default;
};
using DictionaryEntryRow = DictionaryEntry;

struct Snippet {
  std::string id;
  std::optional<std::string> user_id;
  std::string name;     // the trigger
  std::string content;  // the expansion
  bool local_only = false;  // never sent to the service
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<UtcTime> deleted_at;
  std::optional<int64_t> event_id;
  bool operator==(const Snippet&) const = default;
};
using SnippetRow = Snippet;

// One row of the transcriptions table (14 columns).
struct TranscriptionRow {
  std::string id;
  std::optional<std::string> user_id;
  std::string raw_text;
  std::string formatted_text;
  std::optional<std::string> translated_text;
  std::string source_language = "auto";
  bool was_translated = false;
  UtcTime created_at;
  std::optional<double> recording_duration;          // seconds
  std::optional<double> speech_duration;             // seconds
  std::optional<int64_t> stt_latency_ms;
  std::optional<int64_t> format_latency_ms;
  std::optional<int64_t> translate_latency_ms;
  std::optional<std::string> backend;  // label of the recogniser
  bool operator==(const TranscriptionRow&) const = default;
};

// The owner of the rows read and written for this session: its e-mail address, case-folded
// (`auth::fold_account_email`), whether or not the session is still valid, otherwise "anonymous".
std::string current_user_id_or_anonymous(const auth::Session& session);
inline constexpr std::string_view kAnonymousUser = "anonymous";

// A new random (version 4) UUID in lower-case hexadecimal with hyphens.
std::string new_uuid_v4();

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
inline constexpr int kSchemaVersion = 6;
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
  // calls `with_conn` or `with_transaction` again; it composes the statements that take the connection instead. An exception escaping `work` poisons the handle; every later use stops the process.
  // Both forms block on the lock and on SQLite's busy wait: in debug and sanitizer builds a call on a runtime
  // worker thread stops the process, naming the function that made it.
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
std::expected<uint64_t, DbError> delete_transcriptions_before(const Db& db, std::string_view user_id,
                                                              UtcTime cutoff);

// The owner's live entries, ordered by text with SQLite's NOCASE (ASCII letters folded, other bytes as they are).
std::expected<std::vector<DictionaryEntry>, DbError> list_dictionary_entries(const Db& db, std::string_view user_id);
// The owner's row with that id, deleted or not.
std::expected<std::optional<DictionaryEntry>, DbError> get_dictionary_entry(const Db& db, std::string_view user_id,
                                                                            std::string_view id);
std::expected<std::optional<DictionaryEntry>, DbError> get_dictionary_entry(sqlite3* conn, std::string_view user_id,
                                                                            std::string_view id);
std::expected<void, DbError> update_dictionary_text(const Db& db, std::string_view user_id, std::string_view id,
                                                    std::string_view text, UtcTime now);
std::expected<void, DbError> update_dictionary_replacement(const Db& db, std::string_view user_id,
                                                           std::string_view id,
                                                           const std::optional<std::string>& replacement,
                                                           UtcTime now);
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
std::expected<void, DbError> soft_delete_dictionary_entry(sqlite3* conn, std::string_view user_id,
                                                          std::string_view id, UtcTime now);
// Inserts, or on an existing id of the same owner takes text, replacement, updated_at, deleted_at and event_id
// from `row` and keeps created_at. An existing id of another owner is left as it is (no error): a pulled event of
// one account never overwrites or deletes another account's row on this device.
std::expected<void, DbError> upsert_dictionary_entry(const Db& db, const DictionaryEntry& row);
std::expected<void, DbError> upsert_dictionary_entry(sqlite3* conn, const DictionaryEntry& row);

std::expected<std::vector<Snippet>, DbError> list_snippets(const Db& db, std::string_view user_id);
std::expected<std::optional<Snippet>, DbError> get_snippet(const Db& db, std::string_view user_id,
                                                           std::string_view id);
std::expected<std::optional<Snippet>, DbError> get_snippet(sqlite3* conn, std::string_view user_id,
                                                           std::string_view id);
std::expected<void, DbError> update_snippet_name(const Db& db, std::string_view user_id, std::string_view id,
                                                 std::string_view name, UtcTime now);
std::expected<void, DbError> update_snippet_content(const Db& db, std::string_view user_id, std::string_view id,
                                                    std::string_view content, UtcTime now);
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

// ---------------------------------------------------------------------------------------------------------------
// The outbox: every local dictionary and snippet change of a signed-in user, as the exact event that will be
// sent, kept until the service has taken it. A change and its entry are written in one transaction.

inline constexpr std::string_view kDictionaryCollection = "dictionary";
inline constexpr std::string_view kSnippetsCollection = "snippets";

struct OutboxEntry {
  int64_t seq = 0;
  std::string collection;
  std::string user_id;
  std::string body;  // one event as compact JSON
  UtcTime created_at;
  int64_t attempts = 0;  // answers of the service that refused it for now
  std::optional<std::string> last_error;
  bool operator==(const OutboxEntry&) const = default;
};

std::expected<void, DbError> enqueue_outbox(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                            std::string_view body, UtcTime now);
// The user's oldest entries of the collection first, at most `limit`.
std::expected<std::vector<OutboxEntry>, DbError> list_outbox(const Db& db, std::string_view collection,
                                                             std::string_view user_id, int64_t limit);
std::expected<void, DbError> delete_outbox(const Db& db, const std::vector<int64_t>& seqs);
// Records `error` on the entries; `count_attempt` adds one to their attempts.
std::expected<void, DbError> mark_outbox_failed(const Db& db, const std::vector<int64_t>& seqs,
                                                std::string_view error, bool count_attempt);

// ---------------------------------------------------------------------------------------------------------------
// The records the front-end receives. No 64-bit integers cross: latencies are clamped to 0 … 2147483647.

struct TranscriptionDto {
  std::string id;
  std::string raw_text;
  std::string formatted_text;
  std::optional<std::string> translated_text;
  std::string source_language;
  bool was_translated = false;
  std::string created_at;  // RFC 3339
  std::optional<double> recording_duration;
  std::optional<double> speech_duration;
  std::optional<int32_t> stt_latency_ms;
  std::optional<int32_t> format_latency_ms;
  std::optional<int32_t> translate_latency_ms;
  std::optional<std::string> backend;
  bool operator==(const TranscriptionDto&) const = default;
};

struct DictionaryEntryDto {
  std::string id;
  std::string text;
  std::optional<std::string> replacement;
  std::string created_at;
  std::string updated_at;
  bool operator==(const DictionaryEntryDto&) const = default;
};

struct SnippetDto {
  std::string id;
  std::string name;
  std::string content;
  bool local_only = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const SnippetDto&) const = default;
};

inline auto declaration(boundary::Tag<TranscriptionDto>) {
  using T = TranscriptionDto;
  return boundary::record(
      "TranscriptionDto", "nuvek_core::ipc::transcriptions",
      boundary::fields(boundary::field(&T::id, "id"), boundary::field(&T::raw_text, "raw_text"),
                       boundary::field(&T::formatted_text, "formatted_text"),
                       boundary::field(&T::translated_text, "translated_text"),
                       boundary::field(&T::source_language, "source_language"),
                       boundary::field(&T::was_translated, "was_translated"),
                       boundary::field(&T::created_at, "created_at"),
                       boundary::field(&T::recording_duration, "recording_duration"),
                       boundary::field(&T::speech_duration, "speech_duration"),
                       boundary::field(&T::stt_latency_ms, "stt_latency_ms"),
                       boundary::field(&T::format_latency_ms, "format_latency_ms"),
                       boundary::field(&T::translate_latency_ms, "translate_latency_ms"),
                       boundary::field(&T::backend, "backend")),
      {.documentation =
           " Frontend-facing DTO.\n"
           " The timestamp is an RFC 3339 string: the type-binding exporter has no description of\n"
           " date-time values.\n"
           "\n"
           " The numeric fields are signed 32-bit integers: the exporter refuses to expose 64-bit\n"
           " integers to the frontend, where they would lose precision. Millisecond latencies and\n"
           " a limit of the 200 most recent rows fit easily in 32 bits; counts above two billion,\n"
           " should a future heatmap need them, would move to a string carrier."});
}
inline auto declaration(boundary::Tag<DictionaryEntryDto>) {
  using D = DictionaryEntryDto;
  return boundary::record("DictionaryEntryDto", "nuvek_core::ipc::dictionary",
                          boundary::fields(boundary::field(&D::id, "id"), boundary::field(&D::text, "text"),
                                           boundary::field(&D::replacement, "replacement"),
                                           boundary::field(&D::created_at, "created_at"),
                                           boundary::field(&D::updated_at, "updated_at")));
}
inline auto declaration(boundary::Tag<SnippetDto>) {
  using S = SnippetDto;
  return boundary::record("SnippetDto", "nuvek_core::ipc::snippets",
                          boundary::fields(boundary::field(&S::id, "id"), boundary::field(&S::name, "name"),
                                           boundary::field(&S::content, "content"),
                                           boundary::field(&S::local_only, "local_only"),
                                           boundary::field(&S::created_at, "created_at"),
                                           boundary::field(&S::updated_at, "updated_at")));
}

TranscriptionDto transcription_row_to_dto(const TranscriptionRow& row);
std::vector<TranscriptionDto> transcription_rows_to_dtos(const std::vector<TranscriptionRow>& rows);
DictionaryEntryDto dictionary_row_to_dto(const DictionaryEntry& row);
std::vector<DictionaryEntryDto> dictionary_rows_to_dtos(const std::vector<DictionaryEntry>& rows);
SnippetDto snippet_row_to_dto(const Snippet& row);
std::vector<SnippetDto> snippet_rows_to_dtos(const std::vector<Snippet>& rows);

// ---------------------------------------------------------------------------------------------------------------
// Sending local changes to the service's event logs. The synchronisation implements these. A signed-in user's
// change is queued in the outbox with the change itself and then flushed; a change of "anonymous" belongs to no
// account and gets one push attempt. The commands wait for either and only log its failure (its display text).

struct DictEventRequest {
  std::string op;  // "add", "edit", "delete"
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> replacement;
  bool is_auto_learned = false;
  std::optional<std::string> lang;
  bool operator==(const DictEventRequest&) const = default;
};

struct SnippetEventRequest {
  std::string op;  // "add", "edit", "delete"
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> content;
  bool operator==(const SnippetEventRequest&) const = default;
};

// The events as the service receives them: keys in wire order, absent optional texts left out
// ("is_auto_learned" always written), compact.
std::string event_body(const DictEventRequest& event);
std::string event_body(const SnippetEventRequest& event);

using PushResult = std::expected<void, std::string>;

class DictionarySync {
 public:
  virtual ~DictionarySync() = default;
  // One attempt, nothing kept on failure.
  virtual boost::asio::awaitable<PushResult> push_dictionary_events(std::vector<DictEventRequest> events) = 0;
  // Sends the user's queued dictionary events; what fails stays queued.
  virtual boost::asio::awaitable<PushResult> flush_dictionary(std::string user_id) = 0;
};

class SnippetSync {
 public:
  virtual ~SnippetSync() = default;
  virtual boost::asio::awaitable<PushResult> push_snippet_events(std::vector<SnippetEventRequest> events) = 0;
  virtual boost::asio::awaitable<PushResult> flush_snippets(std::string user_id) = 0;
};

// The events of adding a snippet: none for a local-only one.
std::vector<SnippetEventRequest> snippet_add_events(const Snippet& row);
// The events of deleting a snippet: none when it is local-only.
std::vector<SnippetEventRequest> snippet_delete_events(std::string_view id, bool local_only);

// ---------------------------------------------------------------------------------------------------------------
// The dictation's view of the store. Errors are the store's display text.

class DictationStore {
 public:
  virtual ~DictationStore() = default;
  // The user's live entries (not deleted), ordered by text without regard to case.
  virtual std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(std::string_view user_id) = 0;
  // The user's live snippets, ordered by name without regard to case.
  virtual std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) = 0;
  virtual std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) = 0;
};

// The database behind the dictation's view.
class SqliteDictationStore final : public DictationStore {
 public:
  explicit SqliteDictationStore(Db db) : db_(std::move(db)) {}
  std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(std::string_view user_id) override;
  std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) override;
  std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) override;
  const Db& db() const { return db_; }

 private:
  Db db_;
};

// Everything in memory behind one mutex; failures can be switched on for tests.
class InMemoryDictationStore final : public DictationStore {
 public:
  std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(std::string_view user_id) override;
  std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) override;
  std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) override;

  void add_dictionary_entry(DictionaryEntry entry);
  void add_snippet(Snippet snippet);
  std::vector<TranscriptionRow> transcriptions() const;
  // Each non-empty text makes the matching operation fail with it.
  void fail_reads(std::optional<std::string> error);
  void fail_inserts(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<DictionaryEntry> entries_;
  std::vector<Snippet> snippets_;
  std::vector<TranscriptionRow> rows_;
  std::optional<std::string> read_error_;
  std::optional<std::string> insert_error_;
};

}  // namespace nuvek::db
