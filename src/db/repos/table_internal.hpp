// The statements the dictionary's and the snippets' tables share, written once over a descriptor of the table.
// Both hold rows of one owner with a text id, soft-deleted by setting deleted_at; what differs is the table's
// name, its columns and the column the list is ordered by.
#pragma once

#include "db/sqlite.hpp"

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::db::detail {

template <class Row>
struct Table {
  std::string_view name;
  std::string_view columns;   // in the order `read` takes them
  std::string_view order_by;  // the column the owner's live rows are listed by, case-folded
  std::expected<Row, DbError> (*read)(const Statement&);

  std::string select() const { return "SELECT " + std::string(columns) + " FROM " + std::string(name) + " "; }
};

// The owner's live rows, ordered by the table's column with SQLite's NOCASE. A call on a runtime worker is reported
// at `where`, the public statement that made it.
template <class Row>
std::expected<std::vector<Row>, DbError> list_live_rows(const Db& db, const Table<Row>& table, std::string_view user_id,
                                                        std::source_location where = std::source_location::current()) {
  return db.with_conn(
      [&](sqlite3* conn) -> std::expected<std::vector<Row>, DbError> {
        NUVEK_DB_TRY(stmt, Statement::prepare(conn, table.select() +
                                                        "WHERE user_id = ?1 AND deleted_at IS NULL "
                                                        "ORDER BY " +
                                                        std::string(table.order_by) + " COLLATE NOCASE"));
        NUVEK_DB_CHECK(stmt.bind_all(user_id));
        std::vector<Row> rows;
        for (;;) {
          NUVEK_DB_TRY(more, stmt.step());
          if (!more) break;
          NUVEK_DB_TRY(row, table.read(stmt));
          rows.push_back(std::move(row));
        }
        return rows;
      },
      where);
}

// The owner's row with that id, deleted or not.
template <class Row>
std::expected<std::optional<Row>, DbError> get_row(sqlite3* conn, const Table<Row>& table, std::string_view user_id,
                                                   std::string_view id) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn, table.select() + "WHERE id = ?1 AND user_id = ?2 LIMIT 1"));
  NUVEK_DB_CHECK(stmt.bind_all(id, user_id));
  NUVEK_DB_TRY(more, stmt.step());
  if (!more) return std::optional<Row>();
  NUVEK_DB_TRY(row, table.read(stmt));
  return std::optional<Row>(std::move(row));
}

// Sets one column of the owner's row and its updated_at.
template <class V>
std::expected<void, DbError> set_row_column(sqlite3* conn, std::string_view table, std::string_view column,
                                            std::string_view user_id, std::string_view id, const V& value,
                                            UtcTime now) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn, "UPDATE " + std::string(table) + " SET " + std::string(column) +
                                                  " = ?1, updated_at = ?2 WHERE id = ?3 AND user_id = ?4"));
  NUVEK_DB_CHECK(stmt.bind_all(value, now, id, user_id));
  return stmt.run();
}

// Marks the owner's row deleted (a tombstone the list leaves out).
inline std::expected<void, DbError> soft_delete_row(sqlite3* conn, std::string_view table, std::string_view user_id,
                                                    std::string_view id, UtcTime now) {
  NUVEK_DB_TRY(stmt,
               Statement::prepare(conn, "UPDATE " + std::string(table) +
                                            " SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2 AND user_id = ?3"));
  NUVEK_DB_CHECK(stmt.bind_all(now, id, user_id));
  return stmt.run();
}

}  // namespace nuvek::db::detail
