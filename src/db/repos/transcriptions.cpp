/*
 * Keeps the history of transcriptions in SQLite: adds one, lists a user's newest, and deletes one
 * by id or those older than a cutoff. Unlike the dictionary and snippets, rows are removed for
 * good, with no tombstone, and are not updated once inserted. One column list serves both the
 * insert and the select, and each function runs a single statement on a connection from Db.
 */
#include "db/sqlite.hpp"

#include <limits>

namespace nuvek::db {
namespace {

using detail::Statement;

// The order is shared by the placeholders and bind_all in insert_transcription and by the
// positions in map_transcription_row. A new column has to be added in all of these, or values land
// in the wrong fields.
constexpr std::string_view kColumns =
    "id, user_id, raw_text, formatted_text, translated_text, source_language, was_translated, created_at, "
    "recording_duration, speech_duration, stt_latency_ms, format_latency_ms, translate_latency_ms, backend";

std::expected<TranscriptionRow, DbError> map_transcription_row(const Statement& s) {
  TranscriptionRow row;
  NUVEK_DB_TRY(id, s.text(0));
  NUVEK_DB_TRY(user_id, s.optional_text(1));
  NUVEK_DB_TRY(raw_text, s.text(2));
  NUVEK_DB_TRY(formatted_text, s.text(3));
  NUVEK_DB_TRY(translated_text, s.optional_text(4));
  NUVEK_DB_TRY(source_language, s.text(5));
  NUVEK_DB_TRY(was_translated, s.boolean(6));
  NUVEK_DB_TRY(created_at, s.timestamp(7));
  NUVEK_DB_TRY(recording_duration, s.optional_real(8));
  NUVEK_DB_TRY(speech_duration, s.optional_real(9));
  NUVEK_DB_TRY(stt, s.optional_integer(10));
  NUVEK_DB_TRY(format, s.optional_integer(11));
  NUVEK_DB_TRY(translate, s.optional_integer(12));
  NUVEK_DB_TRY(backend, s.optional_text(13));
  row.id = std::move(id);
  row.user_id = std::move(user_id);
  row.raw_text = std::move(raw_text);
  row.formatted_text = std::move(formatted_text);
  row.translated_text = std::move(translated_text);
  row.source_language = std::move(source_language);
  row.was_translated = was_translated;
  row.created_at = created_at;
  row.recording_duration = recording_duration;
  row.speech_duration = speech_duration;
  row.stt_latency_ms = stt;
  row.format_latency_ms = format;
  row.translate_latency_ms = translate;
  row.backend = std::move(backend);
  return row;
}

}  // namespace

// There is no conflict clause, so a row that breaks a constraint of the table comes back as an
// error and does not replace anything.
std::expected<void, DbError> insert_transcription(const Db& db, const TranscriptionRow& row) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, std::string("INSERT INTO transcriptions (") + std::string(kColumns) +
                                                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                                                    "?13, ?14)"));
    NUVEK_DB_CHECK(stmt.bind_all(row.id, row.user_id, row.raw_text, row.formatted_text, row.translated_text,
                                 row.source_language, row.was_translated, row.created_at, row.recording_duration,
                                 row.speech_duration, row.stt_latency_ms, row.format_latency_ms,
                                 row.translate_latency_ms, row.backend));
    return stmt.run();
  });
}

std::expected<std::vector<TranscriptionRow>, DbError> list_transcriptions(const Db& db, std::string_view user_id,
                                                                          int64_t limit) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<TranscriptionRow>, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, std::string("SELECT ") + std::string(kColumns) +
                                                    " FROM transcriptions WHERE user_id = ?1 "
                                                    "ORDER BY created_at DESC LIMIT ?2"));
    // A negative LIMIT would mean no limit to SQLite, so it becomes 0 and yields an empty list.
    NUVEK_DB_CHECK(stmt.bind_all(user_id, std::max<int64_t>(limit, 0)));
    std::vector<TranscriptionRow> rows;
    for (;;) {
      NUVEK_DB_TRY(more, stmt.step());
      if (!more) break;
      NUVEK_DB_TRY(row, map_transcription_row(stmt));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// Returns false when the id is absent or belongs to another user, so the caller can tell that from
// a database error.
std::expected<bool, DbError> delete_transcription(const Db& db, std::string_view user_id, std::string_view id) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<bool, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, "DELETE FROM transcriptions WHERE id = ?1 AND user_id = ?2"));
    NUVEK_DB_CHECK(stmt.bind_all(id, user_id));
    NUVEK_DB_CHECK(stmt.run());
    // The count belongs to the connection's latest completed change, so it is read inside the same
    // callback, before another statement can replace it.
    return sqlite3_changes64(conn) > 0;
  });
}

// Returns how many rows went. The cutoff is exclusive: a row created exactly at it stays.
// Timestamps are stored as text and compared as text, which matches time order as long as they are
// written in one uniform format.
std::expected<uint64_t, DbError> delete_transcriptions_before(const Db& db, std::string_view user_id, UtcTime cutoff) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<uint64_t, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, "DELETE FROM transcriptions WHERE user_id = ?1 AND created_at < ?2"));
    NUVEK_DB_CHECK(stmt.bind_all(user_id, cutoff));
    NUVEK_DB_CHECK(stmt.run());
    return static_cast<uint64_t>(sqlite3_changes64(conn));
  });
}

}  // namespace nuvek::db
