/*
 * Stores a user's snippets in SQLite through the same shared helpers as the dictionary, plus a
 * local_only flag that shields a snippet from being overwritten by an upsert. A descriptor ties
 * the table's columns to the row mapper, and the updates go one column at a time through
 * set_column. Overloads on a sqlite3* work on the caller's connection; those on a Db get one
 * themselves, and the update of several fields also gets a transaction.
 */
#include "db/repos/table_internal.hpp"

namespace nuvek::db {
namespace {

using detail::Statement;

// Positions follow the column list in kSnippetsTable, where local_only sits at 4 and pushes the
// timestamps to 5, 6 and 7. A column added in the middle shifts every read after it.
std::expected<Snippet, DbError> map_snippet_row(const Statement& s) {
  NUVEK_DB_TRY(id, s.text(0));
  NUVEK_DB_TRY(user_id, s.optional_text(1));
  NUVEK_DB_TRY(name, s.text(2));
  NUVEK_DB_TRY(content, s.text(3));
  NUVEK_DB_TRY(local_only, s.boolean(4));
  NUVEK_DB_TRY(created_at, s.timestamp(5));
  NUVEK_DB_TRY(updated_at, s.timestamp(6));
  NUVEK_DB_TRY(deleted_at, s.optional_timestamp(7));
  NUVEK_DB_TRY(event_id, s.optional_integer(8));
  return Snippet{std::move(id), std::move(user_id), std::move(name), std::move(content), local_only, created_at,
                 updated_at,    deleted_at,         event_id};
}

const detail::Table<Snippet> kSnippetsTable{
    "snippets", "id, user_id, name, content, local_only, created_at, updated_at, deleted_at, event_id", "name",
    map_snippet_row};

// Sets one column of the owner's snippet and its updated_at.
template <class V>
std::expected<void, DbError> set_column(sqlite3* conn, std::string_view column, std::string_view user_id,
                                        std::string_view id, const V& value, UtcTime now) {
  return detail::set_row_column(conn, kSnippetsTable.name, column, user_id, id, value, now);
}

}  // namespace

std::expected<std::vector<Snippet>, DbError> list_snippets(const Db& db, std::string_view user_id) {
  return detail::list_live_rows(db, kSnippetsTable, user_id);
}

std::expected<std::optional<Snippet>, DbError> get_snippet(sqlite3* conn, std::string_view user_id,
                                                           std::string_view id) {
  return detail::get_row(conn, kSnippetsTable, user_id, id);
}

std::expected<std::optional<Snippet>, DbError> get_snippet(const Db& db, std::string_view user_id,
                                                           std::string_view id) {
  return db.with_conn([&](sqlite3* conn) { return get_snippet(conn, user_id, id); });
}

// This and update_snippet_fields are the ways to change the flag on a stored snippet, since the
// upsert leaves it alone.
std::expected<void, DbError> update_snippet_local_only(const Db& db, std::string_view user_id, std::string_view id,
                                                       bool local_only, UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return set_column(conn, "local_only", user_id, id, local_only, now); });
}

// Issues two or three UPDATEs and stops at the first error, leaving the earlier ones applied
// unless the caller has a transaction open. An empty local_only keeps the stored flag, which is
// different from passing false.
std::expected<void, DbError> update_snippet_fields(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                   std::string_view name, std::string_view content,
                                                   std::optional<bool> local_only, UtcTime now) {
  NUVEK_DB_CHECK(set_column(conn, "name", user_id, id, name, now));
  NUVEK_DB_CHECK(set_column(conn, "content", user_id, id, content, now));
  if (local_only) NUVEK_DB_CHECK(set_column(conn, "local_only", user_id, id, *local_only, now));
  return {};
}

std::expected<void, DbError> update_snippet_fields(const Db& db, std::string_view user_id, std::string_view id,
                                                   std::string_view name, std::string_view content,
                                                   std::optional<bool> local_only, UtcTime now) {
  return db.with_transaction(
      [&](sqlite3* conn) { return update_snippet_fields(conn, user_id, id, name, content, local_only, now); });
}

// The row and its content remain, with deleted_at and updated_at both set to now; get_snippet
// still finds it, while list_snippets does not.
std::expected<void, DbError> soft_delete_snippet(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                 UtcTime now) {
  return detail::soft_delete_row(conn, kSnippetsTable.name, user_id, id, now);
}

std::expected<void, DbError> soft_delete_snippet(const Db& db, std::string_view user_id, std::string_view id,
                                                 UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return soft_delete_snippet(conn, user_id, id, now); });
}

// Inserts the snippet or overwrites the stored one with the same id. The given local_only and
// created_at count just for a new row; on a conflict the stored values stay.
std::expected<void, DbError> upsert_snippet(sqlite3* conn, const Snippet& row) {
  // A conflict updates the row only if the owner matches, NULL equalling NULL through IS, and the
  // stored local_only is 0. A snippet kept local therefore keeps its name and content when the
  // same id arrives, even as a tombstone, and the call reports success without saying that nothing
  // changed.
  NUVEK_DB_TRY(
      stmt, Statement::prepare(conn,
                               "INSERT INTO snippets "
                               "(id, user_id, name, content, local_only, created_at, updated_at, deleted_at, event_id) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                               "ON CONFLICT(id) DO UPDATE SET name = excluded.name, content = excluded.content, "
                               "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
                               "event_id = excluded.event_id "
                               "WHERE snippets.user_id IS excluded.user_id AND snippets.local_only = 0"));
  NUVEK_DB_CHECK(stmt.bind_all(row.id, row.user_id, row.name, row.content, row.local_only, row.created_at,
                               row.updated_at, row.deleted_at, row.event_id));
  return stmt.run();
}

std::expected<void, DbError> upsert_snippet(const Db& db, const Snippet& row) {
  return db.with_conn([&](sqlite3* conn) { return upsert_snippet(conn, row); });
}

}  // namespace nuvek::db
