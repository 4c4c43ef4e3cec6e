// The custom endpoints as the catalogue lists them: address and model id, oldest first.
#include "db/db.hpp"
#include "local/local.hpp"

#include <sqlite3.h>

namespace nuvek::local {

CustomEndpointList list_catalog_custom_endpoints(const db::Db& database) {
  return database.with_conn([](sqlite3* conn) -> CustomEndpointList {
    auto failure = [conn] {
      return std::unexpected(
          db::DbError::sql(sqlite3_errmsg(conn), sqlite3_errcode(conn), sqlite3_extended_errcode(conn)).display());
    };
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT url, model_id FROM custom_endpoints ORDER BY created_at", -1, &raw,
                           nullptr) != SQLITE_OK) {
      return failure();
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failure();
      auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(stmt.get(), col);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt.get(), col)))
                 : std::string();
      };
      out.emplace_back(text(0), text(1));
    }
    return out;
  });
}

}  // namespace nuvek::local
