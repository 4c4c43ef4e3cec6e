/*
 * Stores a user's dictionary entries in SQLite, with deletion kept as a mark on the row. Reads,
 * single-column updates and deletes go through the shared helpers, fed by one table descriptor
 * that also supplies the row mapper; the upsert carries its own SQL. Overloads on a sqlite3* run
 * on the caller's connection and can join a transaction open there, while those on a Db obtain the
 * connection themselves and mostly forward to the former.
 */
#include "db/repos/table_internal.hpp"

namespace nuvek::db {
namespace {

using detail::Statement;

// The numbers are positions in the column list of kDictionaryTable, so the two must change
// together. The first column that fails to read ends the mapping with its error, so no half-filled
// entry comes out.
std::expected<DictionaryEntry, DbError> map_dictionary_row(const Statement& s) {
  NUVEK_DB_TRY(id, s.text(0));
  NUVEK_DB_TRY(user_id, s.optional_text(1));
  NUVEK_DB_TRY(text, s.text(2));
  NUVEK_DB_TRY(replacement, s.optional_text(3));
  NUVEK_DB_TRY(created_at, s.timestamp(4));
  NUVEK_DB_TRY(updated_at, s.timestamp(5));
  NUVEK_DB_TRY(deleted_at, s.optional_timestamp(6));
  NUVEK_DB_TRY(event_id, s.optional_integer(7));
  return DictionaryEntry{std::move(id), std::move(user_id), std::move(text), std::move(replacement),
                         created_at,    updated_at,         deleted_at,      event_id};
}

const detail::Table<DictionaryEntry> kDictionaryTable{
    "dictionary_entries", "id, user_id, text, replacement, created_at, updated_at, deleted_at, event_id", "text",
    map_dictionary_row};

// Matches on id and owner but not on deleted_at, so a tombstone can be changed too. An id the
// owner does not have updates no row, which SQLite does not treat as an error.
std::expected<void, DbError> set_text(sqlite3* conn, std::string_view user_id, std::string_view id,
                                      std::string_view text, UtcTime now) {
  return detail::set_row_column(conn, kDictionaryTable.name, "text", user_id, id, text, now);
}

std::expected<void, DbError> set_replacement(sqlite3* conn, std::string_view user_id, std::string_view id,
                                             const std::optional<std::string>& replacement, UtcTime now) {
  return detail::set_row_column(conn, kDictionaryTable.name, "replacement", user_id, id, replacement, now);
}

}  // namespace

std::expected<std::vector<DictionaryEntry>, DbError> list_dictionary_entries(const Db& db, std::string_view user_id) {
  return detail::list_live_rows(db, kDictionaryTable, user_id);
}

// An id that is absent or belongs to someone else gives an empty optional, not an error.
// Tombstones are returned as well, so a caller that wants a live entry has to look at deleted_at.
std::expected<std::optional<DictionaryEntry>, DbError> get_dictionary_entry(sqlite3* conn, std::string_view user_id,
                                                                            std::string_view id) {
  return detail::get_row(conn, kDictionaryTable, user_id, id);
}

std::expected<std::optional<DictionaryEntry>, DbError> get_dictionary_entry(const Db& db, std::string_view user_id,
                                                                            std::string_view id) {
  return db.with_conn([&](sqlite3* conn) { return get_dictionary_entry(conn, user_id, id); });
}

std::expected<void, DbError> update_dictionary_text(const Db& db, std::string_view user_id, std::string_view id,
                                                    std::string_view text, UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return set_text(conn, user_id, id, text, now); });
}

std::expected<void, DbError> update_dictionary_replacement(const Db& db, std::string_view user_id, std::string_view id,
                                                           const std::optional<std::string>& replacement, UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return set_replacement(conn, user_id, id, replacement, now); });
}

// Runs two UPDATEs in turn, so without a surrounding transaction a failure of the second leaves
// the new text beside the old replacement. Both receive the same now, giving the pair one
// updated_at.
std::expected<void, DbError> update_dictionary_text_and_replacement(sqlite3* conn, std::string_view user_id,
                                                                    std::string_view id, std::string_view text,
                                                                    const std::optional<std::string>& replacement,
                                                                    UtcTime now) {
  NUVEK_DB_CHECK(set_text(conn, user_id, id, text, now));
  return set_replacement(conn, user_id, id, replacement, now);
}

std::expected<void, DbError> update_dictionary_text_and_replacement(const Db& db, std::string_view user_id,
                                                                    std::string_view id, std::string_view text,
                                                                    const std::optional<std::string>& replacement,
                                                                    UtcTime now) {
  return db.with_transaction(
      [&](sqlite3* conn) { return update_dictionary_text_and_replacement(conn, user_id, id, text, replacement, now); });
}

std::expected<void, DbError> soft_delete_dictionary_entry(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                          UtcTime now) {
  return detail::soft_delete_row(conn, kDictionaryTable.name, user_id, id, now);
}

std::expected<void, DbError> soft_delete_dictionary_entry(const Db& db, std::string_view user_id, std::string_view id,
                                                          UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return soft_delete_dictionary_entry(conn, user_id, id, now); });
}

// On a known id everything but the id, the owner and created_at is overwritten, so the first
// insert's creation time stays. deleted_at is copied as it comes: a NULL revives a tombstone, a
// time makes one.
std::expected<void, DbError> upsert_dictionary_entry(sqlite3* conn, const DictionaryEntry& row) {
  // The closing WHERE guards ownership, with IS so that two NULL owners count as equal. If id "a"
  // is stored for one user and arrives for another, the stored row stays unchanged and the call
  // still succeeds.
  NUVEK_DB_TRY(stmt, Statement::prepare(
                         conn,
                         "INSERT INTO dictionary_entries "
                         "(id, user_id, text, replacement, created_at, updated_at, deleted_at, event_id) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                         "ON CONFLICT(id) DO UPDATE SET text = excluded.text, replacement = excluded.replacement, "
                         "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
                         "event_id = excluded.event_id "
                         "WHERE dictionary_entries.user_id IS excluded.user_id"));
  NUVEK_DB_CHECK(stmt.bind_all(row.id, row.user_id, row.text, row.replacement, row.created_at, row.updated_at,
                               row.deleted_at, row.event_id));
  return stmt.run();
}

std::expected<void, DbError> upsert_dictionary_entry(const Db& db, const DictionaryEntry& row) {
  return db.with_conn([&](sqlite3* conn) { return upsert_dictionary_entry(conn, row); });
}

}  // namespace nuvek::db
