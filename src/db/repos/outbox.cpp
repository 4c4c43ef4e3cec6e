/*
 * Keeps the queue of changes waiting to be sent to the service, in the sync_outbox table.
 * Enqueuing folds a new event into the one already waiting for the same entry, listing hands out
 * batches in seq order, and the outcome of a send is then written back as sent, failed, refused or
 * unknown. The seq names one queued state and the entry id names the thing it is about, so results
 * that concern a state go by seq, while what is learnt about the entry also reaches a newer state
 * queued during the send.
 */
#include "db/sqlite.hpp"
#include "db/events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nuvek::db {
namespace {

using detail::Statement;

// The seqs as one JSON array, bound once and read back with json_each: a batch is one statement, however long.
std::string seq_list(const std::vector<int64_t>& seqs) {
  // Seqs 4 and 7 give "[4,7]"; an empty vector gives "[]", which json_each turns into no rows.
  std::string out = "[";
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(seqs[i]);
  }
  return out + "]";
}

// A stored value this build does not know reads as the one that sends the most: the service may hold the entry.
OutboxHeld held_of(int64_t stored) {
  if (stored == 0) return OutboxHeld::No;
  if (stored == 1) return OutboxHeld::Yes;
  return OutboxHeld::Maybe;
}

// The entry and the op of a queued event; none when it does not read as one.
struct EventKey {
  std::string id;
  std::string op;
};
std::optional<EventKey> key_of(std::string_view body) {
  const auto event = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object, so
  // this check covers it as well.
  if (!event.is_object()) return std::nullopt;
  auto id = event.find("id");
  auto op = event.find("op");
  if (id == event.end() || !id->is_string() || op == event.end() || !op->is_string()) return std::nullopt;
  return EventKey{id->get<std::string>(), op->get<std::string>()};
}

// list_outbox reads these by position, 0 for seq up to 10 for remote, so the order here and the
// reads there must agree.
constexpr std::string_view kOutboxColumns =
    "seq, collection, user_id, entry_id, body, created_at, attempts, last_error, refusal, held, remote";

}  // namespace

// Leaves one waiting row per readable entry, with attempts and refusal back at 0. The lookup,
// delete and insert are separate statements, so the caller's transaction is what keeps the old
// state from being lost if the insert fails. A body without a readable key is still queued, with a
// NULL entry_id that no later lookup matches, so such rows are not folded together.
std::expected<void, DbError> enqueue_outbox(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                            std::string_view body, UtcTime now) {
  const auto key = key_of(body);
  std::optional<std::string> entry;
  // This is the guess for an entry with nothing waiting: an add is new to the service, any other
  // op or an unreadable body is taken as already held there.
  int64_t held = static_cast<int64_t>(key && key->op == "add" ? OutboxHeld::No : OutboxHeld::Yes);
  std::optional<std::string> remote;
  if (key) {
    entry = key->id;
    NUVEK_DB_TRY(find, Statement::prepare(conn,
                                          "SELECT seq, held, remote FROM sync_outbox WHERE collection = ?1 AND "
                                          "user_id = ?2 AND entry_id = ?3"));
    NUVEK_DB_CHECK(find.bind_all(collection, user_id, *entry));
    NUVEK_DB_TRY(found, find.step());
    if (found) {
      NUVEK_DB_TRY(seq, find.integer(0));
      NUVEK_DB_TRY(was_held, find.integer(1));
      NUVEK_DB_TRY(was_remote, find.optional_text(2));
      // What was known about the service outlives the replaced event. An add still waiting as not
      // held, followed by an event with another op, stays not held, although that op alone would
      // have given Yes.
      held = was_held;
      remote = std::move(was_remote);
      // The new state takes the place of the old one at a new seq: a flush with the old one out tells the two apart.
      NUVEK_DB_TRY(drop, Statement::prepare(conn, "DELETE FROM sync_outbox WHERE seq = ?1"));
      NUVEK_DB_CHECK(drop.bind_all(seq));
      NUVEK_DB_CHECK(drop.run());
    }
  }
  NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                        "INSERT INTO sync_outbox (collection, user_id, entry_id, body, created_at, "
                                        "attempts, refusal, held, remote) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7)"));
  NUVEK_DB_CHECK(stmt.bind_all(collection, user_id, entry, body, now, held, remote));
  return stmt.run();
}

std::expected<std::vector<OutboxEntry>, DbError> list_outbox(const Db& db, std::string_view collection,
                                                             std::string_view user_id, int64_t limit,
                                                             int64_t after_seq) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<std::vector<OutboxEntry>, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn, std::string("SELECT ") + std::string(kOutboxColumns) +
                                                    " FROM sync_outbox WHERE collection = ?1 AND user_id = ?2 AND "
                                                    "seq > ?4 ORDER BY seq LIMIT ?3"));
    // SQLite reads a negative LIMIT as no limit, so it is clamped to 0, which returns nothing.
    // after_seq is exclusive: with seqs 4, 6, 7 and 9, a limit of 2 after 4 gives 6 and 7, and 7
    // starts the next page.
    NUVEK_DB_CHECK(stmt.bind_all(collection, user_id, std::max<int64_t>(limit, 0), after_seq));
    std::vector<OutboxEntry> rows;
    for (;;) {
      NUVEK_DB_TRY(more, stmt.step());
      if (!more) break;
      OutboxEntry e;
      NUVEK_DB_TRY(seq, stmt.integer(0));
      NUVEK_DB_TRY(coll, stmt.text(1));
      NUVEK_DB_TRY(user, stmt.text(2));
      NUVEK_DB_TRY(entry, stmt.optional_text(3));
      NUVEK_DB_TRY(body, stmt.text(4));
      NUVEK_DB_TRY(created_at, stmt.timestamp(5));
      NUVEK_DB_TRY(attempts, stmt.integer(6));
      NUVEK_DB_TRY(last_error, stmt.optional_text(7));
      NUVEK_DB_TRY(refusal, stmt.integer(8));
      NUVEK_DB_TRY(held, stmt.integer(9));
      NUVEK_DB_TRY(remote, stmt.optional_text(10));
      rows.push_back(OutboxEntry{seq, std::move(coll), std::move(user), std::move(entry), std::move(body), created_at,
                                 attempts, std::move(last_error), refusal, held_of(held), std::move(remote)});
    }
    return rows;
  });
}

std::expected<bool, DbError> outbox_has_entry(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                              std::string_view entry_id) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                        "SELECT 1 FROM sync_outbox WHERE collection = ?1 AND user_id = ?2 AND "
                                        "entry_id = ?3"));
  NUVEK_DB_CHECK(stmt.bind_all(collection, user_id, entry_id));
  return stmt.step();
}

std::expected<void, DbError> set_outbox_remote(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                               std::string_view entry_id, std::string_view remote) {
  NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                        "UPDATE sync_outbox SET remote = ?4 WHERE collection = ?1 AND user_id = ?2 "
                                        "AND entry_id = ?3"));
  NUVEK_DB_CHECK(stmt.bind_all(collection, user_id, entry_id, remote));
  return stmt.run();
}

// Deleting by seq spares an entry's newer state, since enqueue_outbox has put that at another seq.
std::expected<void, DbError> delete_outbox(const Db& db, const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return {};
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt,
                 Statement::prepare(conn, "DELETE FROM sync_outbox WHERE seq IN (SELECT value FROM json_each(?1))"));
    NUVEK_DB_CHECK(stmt.bind_all(seq_list(seqs)));
    return stmt.run();
  });
}

// With count_attempt false the error is recorded but attempts stays as it was.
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

// The status goes into refusal and stays until a newer event for the entry replaces the row.
std::expected<void, DbError> mark_outbox_refused(const Db& db, int64_t seq, std::string_view error, int64_t status,
                                                 bool count_attempt) {
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(conn,
                                          "UPDATE sync_outbox SET last_error = ?1, refusal = ?2, "
                                          "attempts = attempts + ?3 WHERE seq = ?4"));
    NUVEK_DB_CHECK(stmt.bind_all(error, status, int64_t{count_attempt ? 1 : 0}, seq));
    return stmt.run();
  });
}

// Writes back what a send taught about each entry, in one transaction. With taken set, the sent
// row goes first, so the update by entry id can reach just a state queued meanwhile. If seq 5 was
// sent and an edit replaced it with seq 8, deleting 5 matches nothing and row 8 receives the new
// held and remote. A NULL remote keeps the stored one.
std::expected<void, DbError> record_outbox_sent(const Db& db, std::string_view collection, std::string_view user_id,
                                                const std::vector<OutboxSent>& sent, bool taken) {
  if (sent.empty()) return {};
  return db.with_transaction([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(drop, Statement::prepare(conn, "DELETE FROM sync_outbox WHERE seq = ?1"));
    NUVEK_DB_TRY(known, Statement::prepare(conn,
                                           "UPDATE sync_outbox SET held = ?4, remote = coalesce(?5, remote) WHERE "
                                           "collection = ?1 AND user_id = ?2 AND entry_id = ?3"));
    for (const auto& s : sent) {
      if (taken) {
        NUVEK_DB_CHECK(drop.bind_all(s.seq));
        NUVEK_DB_CHECK(drop.run());
        // SQLite rejects new bindings on a statement that has been stepped and not reset, so both
        // statements are reset before the next item.
        drop.reset();
      }
      if (s.entry_id.empty()) continue;
      NUVEK_DB_CHECK(known.bind_all(collection, user_id, s.entry_id, static_cast<int64_t>(s.held), s.remote));
      NUVEK_DB_CHECK(known.run());
      known.reset();
    }
    return {};
  });
}

// Handles a send whose outcome is not known; the rows stay queued and attempts is untouched. One
// UPDATE joins the table to the batch by seq or by entry id: held goes to the sent row and to a
// newer state of the same entry, while the error goes just to the row whose seq was sent. An item
// without an entry matches by seq alone and leaves held as it is.
std::expected<void, DbError> mark_outbox_unknown(const Db& db, std::string_view collection, std::string_view user_id,
                                                 const std::vector<OutboxSent>& sent, std::string_view error) {
  if (sent.empty()) return {};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sent) {
    nlohmann::json item{{"seq", s.seq}, {"held", static_cast<int64_t>(s.held)}};
    if (!s.entry_id.empty()) item["entry"] = s.entry_id;
    list.push_back(std::move(item));
  }
  return db.with_conn([&](sqlite3* conn) -> std::expected<void, DbError> {
    NUVEK_DB_TRY(stmt, Statement::prepare(
                           conn,
                           "UPDATE sync_outbox SET held = CASE WHEN s.value ->> '$.entry' IS NULL THEN held ELSE "
                           "s.value ->> '$.held' END, last_error = CASE WHEN sync_outbox.seq = s.value ->> '$.seq' "
                           "THEN ?4 ELSE last_error END FROM json_each(?3) AS s WHERE sync_outbox.collection = ?1 AND "
                           "sync_outbox.user_id = ?2 AND (sync_outbox.seq = s.value ->> '$.seq' OR "
                           "sync_outbox.entry_id = s.value ->> '$.entry')"));
    // By default dump throws on invalid UTF-8; replace substitutes the bad bytes instead. An entry
    // id altered that way may no longer match, but its seq still does.
    NUVEK_DB_CHECK(
        stmt.bind_all(collection, user_id, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), error));
    return stmt.run();
  });
}

}  // namespace nuvek::db
