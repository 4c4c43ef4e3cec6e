#include "db/sqlite.hpp"
#include "strings/utf8.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace nuvek::db::detail {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

DbError last_error(sqlite3* conn) {
  if (!conn) return DbError::sql("out of memory", SQLITE_NOMEM, SQLITE_NOMEM);
  return DbError::sql(sqlite3_errmsg(conn), sqlite3_errcode(conn), sqlite3_extended_errcode(conn));
}

std::string timestamp_text(UtcTime t) { return auth::format_rfc3339_utc(t); }
std::string timestamp_text(std::chrono::system_clock::time_point t) { return timestamp_text(UtcTime::from(t)); }

std::expected<Statement, DbError> Statement::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(conn));
  }
  if (!stmt) return std::unexpected(DbError::sql("empty statement", SQLITE_MISUSE, SQLITE_MISUSE));
  return Statement(conn, stmt);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

std::expected<void, DbError> Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(last_error(conn_));
  return {};
}

std::expected<void, DbError> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error(conn_));
    return {};
  }
  return bind(index, std::string_view(*text));
}

std::expected<void, DbError> Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error(conn_));
  return {};
}

std::expected<void, DbError> Statement::bind(int index, const std::optional<int64_t>& value) {
  if (!value) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error(conn_));
    return {};
  }
  return bind(index, *value);
}

std::expected<void, DbError> Statement::bind(int index, const std::optional<double>& value) {
  int rc = value ? sqlite3_bind_double(stmt_, index, *value) : sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(conn_));
  return {};
}

std::expected<void, DbError> Statement::bind(int index, const std::optional<UtcTime>& t) {
  if (!t) return bind(index, std::optional<std::string>());
  return bind(index, *t);
}

std::expected<bool, DbError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(conn_));
}

std::expected<void, DbError> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

DbError Statement::wrong_type(int col, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return DbError::sql(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                  storage_class_name(sqlite3_column_type(stmt_, col)), col, name ? name : "?", wanted),
                      SQLITE_MISMATCH, SQLITE_MISMATCH);
}

std::expected<std::string, DbError> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(wrong_type(col, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string out(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!strings::valid_utf8(out)) {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::unexpected(DbError::sql(fmt::format("invalid UTF-8 text at index {} ({})", col, name ? name : "?"),
                                        SQLITE_MISMATCH, SQLITE_MISMATCH));
  }
  return out;
}

std::expected<std::optional<std::string>, DbError> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<int64_t, DbError> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(wrong_type(col, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

std::expected<std::optional<int64_t>, DbError> Statement::optional_integer(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = integer(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

std::expected<bool, DbError> Statement::boolean(int col) const {
  auto v = integer(col);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

std::expected<std::optional<double>, DbError> Statement::optional_real(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL: return std::optional<double>();
    case SQLITE_FLOAT:
    case SQLITE_INTEGER: return std::optional<double>(sqlite3_column_double(stmt_, col));
    default: return std::unexpected(wrong_type(col, "REAL"));
  }
}

std::expected<UtcTime, DbError> Statement::timestamp(int col) const {
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  auto parsed = auth::parse_rfc3339(*t);
  if (!parsed) {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::unexpected(DbError::sql(fmt::format("conversion error in column {} ({}): {}: {}", col,
                                                    name ? name : "?", log::debug_quoted(*t), parsed.error()),
                                        SQLITE_MISMATCH, SQLITE_MISMATCH));
  }
  return *parsed;
}

std::expected<std::optional<UtcTime>, DbError> Statement::optional_timestamp(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<UtcTime>();
  auto t = timestamp(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<UtcTime>(*t);
}

std::expected<void, DbError> exec(sqlite3* conn, std::string_view sql) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

std::expected<Transaction, DbError> Transaction::begin(sqlite3* conn) {
  if (auto r = exec(conn, "BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  // Rolls back whatever ran since BEGIN; an error here leaves nothing more to undo.
  if (conn_ && !sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, DbError> Transaction::commit() {
  auto r = exec(conn_, "COMMIT");
  if (!r) return r;
  conn_ = nullptr;
  return {};
}

}  // namespace nuvek::db::detail
