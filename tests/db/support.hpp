// A fresh folder per test, raw SQL against a database file, and rows with readable defaults.
#pragma once

#include "db/db.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvek::db::testing {

// A fresh folder per test, removed afterwards.
class TempFolder : public nuvek::test::TempDir {
 public:
  // Gives the inherited path under the name the helpers below use.
  const std::filesystem::path& root() const { return path(); }
};

// A connection of its own to a file (another writer, or an older build of the app).
class RawFile {
 public:
  // SQLite does not refuse a missing file: a mistyped path opens an empty database and shows up
  // later as a missing table.
  explicit RawFile(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &conn_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawFile() { sqlite3_close(conn_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Runs every statement in the text up to the first that fails. The ones before it keep their
  // effect unless the text opened a transaction, and any result rows are dropped.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) { return query(conn_, sql); }
  // Throws when there is no row, and also when the value does not start with a number, which
  // includes a null, read here as "NULL".
  int64_t integer(const std::string& sql) { return std::stoll(column(sql).at(0)); }

  // Static and given its connection, so the free column() below can use it on the app's own
  // connection. Only the first statement of the text is prepared and run.
  static std::vector<std::string> query(sqlite3* conn, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(conn)) + " in: " + sql);
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite gives a null pointer for a null value, and the buffer holds only until the next
      // step, so each value is copied out at once.
      const auto* t = sqlite3_column_text(stmt, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* conn_ = nullptr;
};

// Raw SQL through the app's own connection.
inline void exec(const Db& db, const std::string& sql) {
  db.with_conn([&](sqlite3* conn) {
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    // Marks the test as failed and lets it run on, where RawFile::exec throws.
    if (rc != SQLITE_OK) ADD_FAILURE() << msg << " in: " << sql;
  });
}
inline std::vector<std::string> column(const Db& db, const std::string& sql) {
  return db.with_conn([&](sqlite3* conn) { return RawFile::query(conn, sql); });
}

inline UtcTime at(std::string_view rfc3339) {
  auto t = auth::parse_rfc3339(rfc3339);
  if (!t) throw std::runtime_error("bad time in test: " + t.error());
  return *t;
}

// Opening the same folder again reaches the same file. The folder must outlive the returned Db, as
// its removal takes the file away.
inline Db open_in(const TempFolder& dir) {
  auto db = open_database_file(dir.root() / "nuvek.db");
  if (!db) throw std::runtime_error("open failed: " + db.error().display());
  return std::move(*db);
}

inline DictionaryEntry entry(std::string id, std::string user, std::string text,
                             std::optional<std::string> replacement = std::nullopt) {
  // Filled by position, so the order must follow the struct's members. Both times are the same
  // instant, so these entries cannot be told apart by time.
  return DictionaryEntry{std::move(id),
                         std::move(user),
                         std::move(text),
                         std::move(replacement),
                         at("2026-01-01T10:00:00+00:00"),
                         at("2026-01-01T10:00:00+00:00"),
                         std::nullopt,
                         std::nullopt};
}

inline Snippet snippet(std::string id, std::string user, std::string name, std::string content = "body",
                       bool local_only = false) {
  return Snippet{std::move(id),
                 std::move(user),
                 std::move(name),
                 std::move(content),
                 local_only,
                 at("2026-01-01T10:00:00+00:00"),
                 at("2026-01-01T10:00:00+00:00"),
                 std::nullopt,
                 std::nullopt};
}

inline TranscriptionRow transcription(std::string id, std::string user, std::string_view created_at) {
  TranscriptionRow r;
  r.id = std::move(id);
  r.user_id = std::move(user);
  // Built from r.id because id has been moved from; an id of "a" gives "raw a" and "formatted a".
  r.raw_text = "raw " + r.id;
  r.formatted_text = "formatted " + r.id;
  r.source_language = "en";
  r.created_at = at(created_at);
  return r;
}

}  // namespace nuvek::db::testing
