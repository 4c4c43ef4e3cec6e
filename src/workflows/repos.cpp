/*
 * Turns calls on the three tables into single SQL statements run through with_conn, and result
 * rows into plain structs. Reads go through query_rows, which prepares, binds, steps and hands
 * each row to a mapper; lookups by id then pass through first to become an optional. Writes go
 * through run. The mappers address columns by position, so each depends on the column order of its
 * SELECT. Failures come back as a DbError, and nothing is kept here between calls.
 */
#include "workflows/repos.hpp"

#include "db/sqlite.hpp"

#include <fmt/format.h>

namespace nuvek::workflows {

using db::DbError;
using db::detail::Statement;

namespace {

// map_workflow_row reads these columns as positions 0 to 3, so a column added anywhere but at the
// end means renumbering it there. The text ends without a space, which is why each query tail
// starts with one.
constexpr std::string_view kWorkflowColumns = "SELECT id, body, updated_at, deleted FROM workflows";
// The column list followed by the rest of a query, formatted in one go: g++ 12 at -O3 reports the concatenation
// of the string temporaries as copying past a short string's buffer.
std::string workflow_query(std::string_view rest) { return fmt::format("{}{}", kWorkflowColumns, rest); }
// Positions 0 to 6 are read by map_tone_style_row; keep the two in step.
constexpr std::string_view kToneColumns =
    "SELECT id, display_name, prompt_text, icon_system_name, source, server_version, created_at FROM tone_styles";

// Only label may be NULL here.
std::expected<CustomEndpointRow, DbError> map_custom_endpoint_row(const Statement& s) {
  NUVEK_DB_TRY(url, s.text(0));
  NUVEK_DB_TRY(model_id, s.text(1));
  NUVEK_DB_TRY(label, s.optional_text(2));
  NUVEK_DB_TRY(created_at, s.integer(3));
  return CustomEndpointRow{std::move(url), std::move(model_id), std::move(label), created_at};
}

// A failed read of id, updated_at or deleted fails the row, and with it the whole query. Column 1,
// the body, is read last and apart from the others because its failure is stored in the row
// instead.
std::expected<WorkflowRow, DbError> map_workflow_row(const Statement& s) {
  NUVEK_DB_TRY(id, s.text(0));
  NUVEK_DB_TRY(updated_at, s.integer(2));
  NUVEK_DB_TRY(deleted, s.boolean(3));
  WorkflowRow row{std::move(id), {}, updated_at, deleted};
  // A body that is not text belongs to this row alone: the row stays listed, as one that does not decode.
  if (auto body = s.text(1))
    row.body = std::move(*body);
  else
    row.unreadable_body = std::move(body.error().message);
  return row;
}

// The icon, server version and creation time may be NULL and then stay empty optionals; the other
// four columns must hold text.
std::expected<ToneStyleRow, DbError> map_tone_style_row(const Statement& s) {
  NUVEK_DB_TRY(id, s.text(0));
  NUVEK_DB_TRY(name, s.text(1));
  NUVEK_DB_TRY(prompt, s.text(2));
  NUVEK_DB_TRY(icon, s.optional_text(3));
  NUVEK_DB_TRY(source, s.text(4));
  NUVEK_DB_TRY(version, s.optional_integer(5));
  NUVEK_DB_TRY(created, s.optional_integer(6));
  return ToneStyleRow{std::move(id), std::move(name), std::move(prompt), std::move(icon), std::move(source),
                      version,       created};
}

// Row has to be named by the caller, since it cannot be deduced from the arguments. The values are
// bound in order, the first to ?1. The callback captures sql and the values by reference, which
// works because with_conn returns the callback's result and so has run it by then.
template <class Row, class Map, class... V>
std::expected<std::vector<Row>, DbError> query_rows(const db::Db& db, std::string sql, Map map, const V&... values) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<Row>, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, sql));
    NUVEK_DB_CHECK(stmt.bind_all(values...));
    std::vector<Row> rows;
    // step gives false once the rows are used up, so a query without matches returns an empty
    // vector and no error. Each row is mapped before the next step, as the statement exposes only
    // its current row. An error part way drops the rows collected so far.
    for (;;) {
      NUVEK_DB_TRY(more, stmt.step());
      if (!more) break;
      NUVEK_DB_TRY(row, map(stmt));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// For statements that return no rows. Success does not tell whether a row was touched: an UPDATE
// or DELETE that matches nothing succeeds too.
template <class... V>
std::expected<void, DbError> run(const db::Db& db, std::string_view sql, const V&... values) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, sql));
    NUVEK_DB_CHECK(stmt.bind_all(values...));
    return stmt.run();
  });
}

// Keeps three outcomes apart: an error is passed on, no rows becomes an empty optional, otherwise
// the first row is moved out. Its callers filter on id, the conflict key of the upserts, so there
// is at most one row.
template <class Row>
std::expected<std::optional<Row>, DbError> first(std::expected<std::vector<Row>, DbError> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

}  // namespace

// Soft-deleted rows are found as well; a caller that wants live ones must check the deleted field.
std::expected<std::optional<WorkflowRow>, DbError> find_workflow_row(const db::Db& db, std::string_view id) {
  return first(query_rows<WorkflowRow>(db, workflow_query(" WHERE id = ?1"), map_workflow_row, id));
}

// With limit 20 and offset 40 this gives the 41st to 60th live row. SQLite takes a negative limit
// as no limit.
std::expected<std::vector<WorkflowRow>, DbError> list_workflow_rows(const db::Db& db, int64_t limit, int64_t offset) {
  return query_rows<WorkflowRow>(db, workflow_query(" WHERE deleted = 0 ORDER BY updated_at DESC LIMIT ?1 OFFSET ?2"),
                                 map_workflow_row, limit, offset);
}

std::expected<std::vector<WorkflowRow>, DbError> list_all_workflow_rows(const db::Db& db) {
  return query_rows<WorkflowRow>(db, workflow_query(" ORDER BY updated_at DESC"), map_workflow_row);
}

// The deleted flag is overwritten too, so saving a row with deleted = false brings a soft-deleted
// workflow back. unreadable_body has no column: writing back a row that carries it stores its
// empty body.
std::expected<void, DbError> upsert_workflow(const db::Db& db, const WorkflowRow& row) {
  return run(db,
             "INSERT INTO workflows (id, body, updated_at, deleted) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(id) DO UPDATE SET body = excluded.body, updated_at = excluded.updated_at, "
             "deleted = excluded.deleted",
             row.id, row.body, row.updated_at, row.deleted);
}

// The row and its body stay in the table; only the flag and the time change. Note the binding
// order: updated_at is ?1 and id is ?2, the reverse of the parameters.
std::expected<void, DbError> soft_delete_workflow(const db::Db& db, std::string_view id, int64_t updated_at) {
  return run(db, "UPDATE workflows SET deleted = 1, updated_at = ?1 WHERE id = ?2", updated_at, id);
}

std::expected<std::optional<ToneStyleRow>, DbError> get_tone_style(const db::Db& db, std::string_view id) {
  return first(query_rows<ToneStyleRow>(db, std::string(kToneColumns) + " WHERE id = ?1", map_tone_style_row, id));
}

// In byte order "custom" sorts before "server", so the custom styles come first.
std::expected<std::vector<ToneStyleRow>, DbError> list_tone_styles(const db::Db& db) {
  return query_rows<ToneStyleRow>(db, std::string(kToneColumns) + " ORDER BY source, display_name", map_tone_style_row);
}

// On an existing id every other column is replaced, created_at included, unlike in
// upsert_custom_endpoint.
std::expected<void, DbError> upsert_tone_style(const db::Db& db, const ToneStyleRow& row) {
  return run(db,
             "INSERT INTO tone_styles (id, display_name, prompt_text, icon_system_name, source, server_version, "
             "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET "
             "display_name = excluded.display_name, prompt_text = excluded.prompt_text, "
             "icon_system_name = excluded.icon_system_name, source = excluded.source, "
             "server_version = excluded.server_version, created_at = excluded.created_at",
             row.id, row.display_name, row.prompt_text, row.icon_system_name, row.source, row.server_version,
             row.created_at);
}

// Removes the row for good; tone styles have no deleted flag.
std::expected<void, DbError> delete_tone_style(const db::Db& db, std::string_view id) {
  return run(db, "DELETE FROM tone_styles WHERE id = ?1", id);
}

// Saves within the same second keep the order in which they were first made (the row id grows with each insert
// and an update keeps it).
std::expected<std::vector<CustomEndpointRow>, DbError> list_custom_endpoints(const db::Db& db) {
  return query_rows<CustomEndpointRow>(
      db, "SELECT url, model_id, label, created_at FROM custom_endpoints ORDER BY created_at, rowid",
      map_custom_endpoint_row);
}

// row.created_at counts only for the first insert: a url saved with 100 and saved again with 200
// stays at 100.
std::expected<void, DbError> upsert_custom_endpoint(const db::Db& db, const CustomEndpointRow& row) {
  return run(db,
             "INSERT INTO custom_endpoints (url, model_id, label, created_at) VALUES (?1, ?2, ?3, ?4) "
             "ON CONFLICT(url) DO UPDATE SET model_id = excluded.model_id, label = excluded.label",
             row.url, row.model_id, row.label, row.created_at);
}

// The url must be in the form the row was saved under, since nothing here normalises it. Saving it
// again afterwards makes a new row with a new created_at.
std::expected<void, DbError> delete_custom_endpoint(const db::Db& db, std::string_view url) {
  return run(db, "DELETE FROM custom_endpoints WHERE url = ?1", url);
}

}  // namespace nuvek::workflows
