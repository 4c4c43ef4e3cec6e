#include "db/sqlite.hpp"
#include "db/events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nuvek::db {
namespace {

using detail::Statement;

// The seqs as one JSON array, bound once and read back with json_each: a batch is one statement, however long.
std::string seq_list(const std::vector<int64_t>& seqs) {
  std::string out = "[";
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(seqs[i]);
  }
  return out + "]";
}

// A stored refusal; a value this build does not know reads as the strongest it does.
OutboxRefusal refusal_of(int64_t stored) {
  if (stored <= 0) return OutboxRefusal::None;
  if (stored == 1) return OutboxRefusal::Alone;
  return OutboxRefusal::Own;
}

// The "op" of a queued event; none when it does not read as an event.
std::optional<std::string> op_of(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return std::nullopt;
  auto op = event.find("op");
  if (op == event.end() || !op->is_string()) return std::nullopt;
  return op->get<std::string>();
}

}  // namespace

std::expected<void, DbError> enqueue_outbox(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                            std::string_view body, UtcTime now) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                        "INSERT INTO sync_outbox (collection, user_id, body, created_at, "
                                        "attempts) VALUES (?1, ?2, ?3, ?4, 0)"));
  NUVEK_DB_CHECK(stmt.bind_all(collection, user_id, body, now));
  return stmt.run();
}

std::expected<std::vector<OutboxEntry>, DbError> list_outbox(const Db& db, std::string_view collection,
                                                             std::string_view user_id, int64_t limit,
                                                             int64_t after_seq) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<OutboxEntry>, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                          "SELECT seq, collection, user_id, body, created_at, attempts, "
                                          "last_error, refusal FROM sync_outbox WHERE collection = ?1 AND "
                                          "user_id = ?2 AND seq > ?4 ORDER BY seq LIMIT ?3"));
    NUVEK_DB_CHECK(stmt.bind_all(collection, user_id, std::max<int64_t>(limit, 0), after_seq));
    std::vector<OutboxEntry> rows;
    for (;;) {
      NUVEK_DB_TRY(more, stmt.step());
      if (!more) break;
      OutboxEntry e;
      NUVEK_DB_TRY(seq, stmt.integer(0));
      NUVEK_DB_TRY(coll, stmt.text(1));
      NUVEK_DB_TRY(user, stmt.text(2));
      NUVEK_DB_TRY(body, stmt.text(3));
      NUVEK_DB_TRY(created_at, stmt.timestamp(4));
      NUVEK_DB_TRY(attempts, stmt.integer(5));
      NUVEK_DB_TRY(last_error, stmt.optional_text(6));
      NUVEK_DB_TRY(refusal, stmt.integer(7));
      rows.push_back(OutboxEntry{seq, std::move(coll), std::move(user), std::move(body), created_at, attempts,
                                 std::move(last_error), refusal_of(refusal)});
    }
    return rows;
  });
}

std::expected<void, DbError> delete_outbox(const Db& db, const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return {};
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt,
                 Statement::prepare(conn, "DELETE FROM sync_outbox WHERE seq IN (SELECT value FROM json_each(?1))"));
    NUVEK_DB_CHECK(stmt.bind_all(seq_list(seqs)));
    return stmt.run();
  });
}

std::expected<void, DbError> mark_outbox_failed(const Db& db, const std::vector<int64_t>& seqs, std::string_view error,
                                                bool count_attempt) {
  if (seqs.empty()) return {};
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                          "UPDATE sync_outbox SET last_error = ?1, attempts = attempts + ?2 "
                                          "WHERE seq IN (SELECT value FROM json_each(?3))"));
    NUVEK_DB_CHECK(stmt.bind_all(error, int64_t{count_attempt ? 1 : 0}, seq_list(seqs)));
    return stmt.run();
  });
}

std::expected<void, DbError> mark_outbox_refused(const Db& db, int64_t seq, std::string_view error,
                                                 OutboxRefusal refusal, bool count_attempt) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                          "UPDATE sync_outbox SET last_error = ?1, refusal = max(refusal, ?2), "
                                          "attempts = attempts + ?3 WHERE seq = ?4"));
    NUVEK_DB_CHECK(stmt.bind_all(error, static_cast<int64_t>(refusal), int64_t{count_attempt ? 1 : 0}, seq));
    return stmt.run();
  });
}

std::expected<void, DbError> mark_outbox_refusals_own(const Db& db, std::string_view collection,
                                                      std::string_view user_id) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                          "UPDATE sync_outbox SET refusal = ?1 WHERE collection = ?2 AND "
                                          "user_id = ?3 AND refusal = ?4"));
    NUVEK_DB_CHECK(stmt.bind_all(static_cast<int64_t>(OutboxRefusal::Own), collection, user_id,
                                 static_cast<int64_t>(OutboxRefusal::Alone)));
    return stmt.run();
  });
}

std::expected<OutboxFold, DbError> fold_outbox_entry(const Db& db, std::string_view collection,
                                                     std::string_view user_id, std::string_view entry_id,
                                                     int64_t from_seq) {
  using Json = nlohmann::ordered_json;
  return db.with_transaction([&](sqlite3* conn) -> std::expected<OutboxFold, DbError> {
    // The body is read only where it is JSON: a stored body that is not stays where it is and matches no entry.
    NUVEK_DB_TRY(list, Statement::prepare(conn,
                                          "SELECT seq, body FROM sync_outbox WHERE collection = ?1 AND user_id = ?2 "
                                          "AND seq >= ?3 AND CASE WHEN json_valid(body) THEN "
                                          "json_extract(body, '$.id') END = ?4 ORDER BY seq"));
    NUVEK_DB_CHECK(list.bind_all(collection, user_id, from_seq, entry_id));
    std::vector<std::pair<int64_t, std::string>> rows;
    for (;;) {
      NUVEK_DB_TRY(more, list.step());
      if (!more) break;
      NUVEK_DB_TRY(seq, list.integer(0));
      NUVEK_DB_TRY(body, list.text(1));
      rows.emplace_back(seq, std::move(body));
    }
    if (rows.size() < 2) return OutboxFold::Unchanged;

    Json latest = Json::parse(rows.back().second, nullptr, /*allow_exceptions=*/false);
    const auto first_op = op_of(Json::parse(rows.front().second, nullptr, /*allow_exceptions=*/false));
    const auto latest_op = op_of(latest);
    if (!first_op || !latest_op) return OutboxFold::Unchanged;
    const bool never_taken = *first_op == "add";
    const bool nothing = never_taken && *latest_op == "delete";

    std::vector<int64_t> gone;
    for (size_t i = 0; i + 1 < rows.size(); ++i) gone.push_back(rows[i].first);
    if (nothing) gone.push_back(rows.back().first);
    NUVEK_DB_TRY(drop,
                 Statement::prepare(conn, "DELETE FROM sync_outbox WHERE seq IN (SELECT value FROM json_each(?1))"));
    NUVEK_DB_CHECK(drop.bind_all(seq_list(gone)));
    NUVEK_DB_CHECK(drop.run());
    if (nothing) return OutboxFold::Nothing;

    if (never_taken) latest["op"] = "add";
    NUVEK_DB_TRY(keep, Statement::prepare(conn,
                                          "UPDATE sync_outbox SET body = ?1, attempts = 0, last_error = NULL, "
                                          "refusal = 0 WHERE seq = ?2"));
    NUVEK_DB_CHECK(keep.bind_all(latest.dump(-1, ' ', false, Json::error_handler_t::replace), rows.back().first));
    NUVEK_DB_CHECK(keep.run());
    return OutboxFold::Latest;
  });
}

}  // namespace nuvek::db
