// A thin layer over the SQLite C API for the statements of this folder: a prepared statement that owns its
// handle, binding by position, and column reads that check the storage class. Every value reaches SQL through
// a bound parameter.
#pragma once

#include "db/db.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::db::detail {

DbError last_error(sqlite3* conn);

// Timestamps as stored: RFC 3339 in UTC with "+00:00".
std::string timestamp_text(UtcTime t);
std::string timestamp_text(std::chrono::system_clock::time_point t);

class Statement {
 public:
  static std::expected<Statement, DbError> prepare(sqlite3* conn, std::string_view sql);
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Absent values bind NULL.
  std::expected<void, DbError> bind(int index, std::string_view text);
  std::expected<void, DbError> bind(int index, const std::optional<std::string>& text);
  std::expected<void, DbError> bind(int index, int64_t value);
  std::expected<void, DbError> bind(int index, const std::optional<int64_t>& value);
  std::expected<void, DbError> bind(int index, const std::optional<double>& value);
  std::expected<void, DbError> bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
  std::expected<void, DbError> bind(int index, UtcTime t) { return bind(index, timestamp_text(t)); }
  std::expected<void, DbError> bind(int index, const std::optional<UtcTime>& t);
  std::expected<void, DbError> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  std::expected<void, DbError> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

  // Binds the values to ?1, ?2, … in order.
  template <class... V>
  std::expected<void, DbError> bind_all(const V&... values) {
    int index = 0;
    std::expected<void, DbError> result;
    ((result ? (result = bind(++index, values), 0) : 0), ...);
    return result;
  }

  // True with a row to read, false when done.
  std::expected<bool, DbError> step();
  // Runs a statement that returns no rows.
  std::expected<void, DbError> run();
  // Makes the statement ready to be bound and run again.
  void reset();

  // Column reads by position (from 0); the first wrong storage class or bad text is the error.
  std::expected<std::string, DbError> text(int col) const;
  std::expected<std::optional<std::string>, DbError> optional_text(int col) const;
  std::expected<int64_t, DbError> integer(int col) const;
  std::expected<std::optional<int64_t>, DbError> optional_integer(int col) const;
  std::expected<bool, DbError> boolean(int col) const;
  std::expected<std::optional<double>, DbError> optional_real(int col) const;
  std::expected<UtcTime, DbError> timestamp(int col) const;
  std::expected<std::optional<UtcTime>, DbError> optional_timestamp(int col) const;

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  DbError wrong_type(int col, std::string_view wanted) const;

  sqlite3* conn_;
  sqlite3_stmt* stmt_;
};

// Runs `sql` (one statement, no parameters) to completion.
std::expected<void, DbError> exec(sqlite3* conn, std::string_view sql);

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static std::expected<Transaction, DbError> begin(sqlite3* conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, DbError> commit();

 private:
  explicit Transaction(sqlite3* conn) : conn_(conn) {}
  sqlite3* conn_;
};

}  // namespace nuvek::db::detail

// Early return of an error from a function returning std::expected<…, DbError>.
#define NUVEK_DB_TRY(var, expr)                                               \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

#define NUVEK_DB_CHECK(expr)                                                      \
  do {                                                                            \
    auto check_result_ = (expr);                                                  \
    if (!check_result_) return std::unexpected(std::move(check_result_.error())); \
  } while (0)
