#include "db/sqlite.hpp"

namespace nuvek::db {
namespace {

using detail::Statement;

constexpr std::string_view kSnippetsSelect =
    "SELECT id, user_id, name, content, local_only, created_at, updated_at, deleted_at, event_id FROM snippets ";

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
  return Snippet{std::move(id), std::move(user_id), std::move(name), std::move(content), local_only,
                 created_at,    updated_at,         deleted_at,      event_id};
}

// Runs one of the UPDATE statements below with its value, the time, the id and the owner.
template <class V>
std::expected<void, DbError> set_column(sqlite3* conn, std::string_view sql, std::string_view user_id,
                                        std::string_view id, const V& value, UtcTime now) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn, sql));
  NUVEK_DB_CHECK(stmt.bind_all(value, now, id, user_id));
  return stmt.run();
}

constexpr std::string_view kSetName = "UPDATE snippets SET name = ?1, updated_at = ?2 WHERE id = ?3 AND user_id = ?4";
constexpr std::string_view kSetContent =
    "UPDATE snippets SET content = ?1, updated_at = ?2 WHERE id = ?3 AND user_id = ?4";
constexpr std::string_view kSetLocalOnly =
    "UPDATE snippets SET local_only = ?1, updated_at = ?2 WHERE id = ?3 AND user_id = ?4";

}  // namespace

std::expected<std::vector<Snippet>, DbError> list_snippets(const Db& db, std::string_view user_id) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<Snippet>, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, std::string(kSnippetsSelect) +
                                                    "WHERE user_id = ?1 AND deleted_at IS NULL "
                                                    "ORDER BY name COLLATE NOCASE"));
    NUVEK_DB_CHECK(stmt.bind_all(user_id));
    std::vector<Snippet> rows;
    for (;;) {
      NUVEK_DB_TRY(more, stmt.step());
      if (!more) break;
      NUVEK_DB_TRY(row, map_snippet_row(stmt));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

std::expected<std::optional<Snippet>, DbError> get_snippet(sqlite3* conn, std::string_view user_id,
                                                           std::string_view id) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn, std::string(kSnippetsSelect) + "WHERE id = ?1 AND user_id = ?2 LIMIT 1"));
  NUVEK_DB_CHECK(stmt.bind_all(id, user_id));
  NUVEK_DB_TRY(more, stmt.step());
  if (!more) return std::optional<Snippet>();
  NUVEK_DB_TRY(row, map_snippet_row(stmt));
  return std::optional<Snippet>(std::move(row));
}

std::expected<std::optional<Snippet>, DbError> get_snippet(const Db& db, std::string_view user_id,
                                                           std::string_view id) {
  return db.with_conn([&](sqlite3* conn) { return get_snippet(conn, user_id, id); });
}

std::expected<void, DbError> update_snippet_name(const Db& db, std::string_view user_id, std::string_view id,
                                                 std::string_view name, UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return set_column(conn, kSetName, user_id, id, name, now); });
}

std::expected<void, DbError> update_snippet_content(const Db& db, std::string_view user_id, std::string_view id,
                                                    std::string_view content, UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return set_column(conn, kSetContent, user_id, id, content, now); });
}

std::expected<void, DbError> update_snippet_local_only(const Db& db, std::string_view user_id, std::string_view id,
                                                       bool local_only, UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return set_column(conn, kSetLocalOnly, user_id, id, local_only, now); });
}

std::expected<void, DbError> update_snippet_fields(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                   std::string_view name, std::string_view content,
                                                   std::optional<bool> local_only, UtcTime now) {
  NUVEK_DB_CHECK(set_column(conn, kSetName, user_id, id, name, now));
  NUVEK_DB_CHECK(set_column(conn, kSetContent, user_id, id, content, now));
  if (local_only) NUVEK_DB_CHECK(set_column(conn, kSetLocalOnly, user_id, id, *local_only, now));
  return {};
}

std::expected<void, DbError> update_snippet_fields(const Db& db, std::string_view user_id, std::string_view id,
                                                   std::string_view name, std::string_view content,
                                                   std::optional<bool> local_only, UtcTime now) {
  return db.with_transaction(
      [&](sqlite3* conn) { return update_snippet_fields(conn, user_id, id, name, content, local_only, now); });
}

std::expected<void, DbError> soft_delete_snippet(sqlite3* conn, std::string_view user_id, std::string_view id,
                                                 UtcTime now) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn, "UPDATE snippets SET deleted_at = ?1, updated_at = ?1 "
                                              "WHERE id = ?2 AND user_id = ?3"));
  NUVEK_DB_CHECK(stmt.bind_all(now, id, user_id));
  return stmt.run();
}

std::expected<void, DbError> soft_delete_snippet(const Db& db, std::string_view user_id, std::string_view id,
                                                 UtcTime now) {
  return db.with_conn([&](sqlite3* conn) { return soft_delete_snippet(conn, user_id, id, now); });
}

std::expected<void, DbError> upsert_snippet(sqlite3* conn, const Snippet& row) {
  NUVEK_DB_TRY(stmt, Statement::prepare(
                         conn,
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
