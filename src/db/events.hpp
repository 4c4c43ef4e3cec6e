// The outbox of local changes and the events that carry them to the service's event logs.
#pragma once

#include "db/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::db {

// ---------------------------------------------------------------------------------------------------------------
// The outbox: the pending state of every dictionary entry and snippet a signed-in user changed, as the event that
// carries it, kept until the service has taken it. One row per entry: a later change of an entry replaces its
// row (the latest state is all the service needs) at a new seq, and a seq is never given twice. A change and its
// row are written in one transaction.

inline constexpr std::string_view kDictionaryCollection = "dictionary";
inline constexpr std::string_view kSnippetsCollection = "snippets";

// Whether the service holds the entry, as far as its answers tell: it decides the op that carries the state.
enum class OutboxHeld : int64_t {
  No = 0,     // never taken (a new entry, or one whose delete the service took): a live state goes as an "add",
              // a delete sends nothing
  Yes = 1,    // taken: a live state goes as an "edit", a delete as a "delete"
  Maybe = 2,  // a request holding it had no known outcome (a 5xx, a time-out, a transport failure): it may have
              // been applied, so a delete is sent and a live state goes as an "edit"
};

struct OutboxEntry {
  int64_t seq = 0;
  std::string collection;
  std::string user_id;
  std::optional<std::string> entry_id;  // the event's "id"; none for a body that does not read as an event
  std::string body;                     // the entry's latest state as one event, compact JSON, as the change wrote it
  UtcTime created_at;
  // Pull cycles in which the service refused it on its own while it took events sent after it.
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  // The status with which the service refused it on its own while it took events sent after it (it waits aside,
  // and goes on its own); 0 when that never happened.
  int64_t refusal = 0;
  OutboxHeld held = OutboxHeld::No;
  // The service's state of the entry as a pulled event last showed it (or as this device last had it taken),
  // shown again if the pending state is dropped; none when unknown.
  std::optional<std::string> remote;
  bool operator==(const OutboxEntry&) const = default;
};

// Queues `body` as the entry's pending state. An entry with a pending state gets the new one in its place, at a new
// seq, as never sent (no error, no attempts, no refusal), keeping what is known of the service's copy; a new one
// starts as not held by the service when its op is "add" and as held otherwise (an edit or delete of an entry
// that came from the service).
std::expected<void, DbError> enqueue_outbox(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                            std::string_view body, UtcTime now);
// The user's oldest entries of the collection after `after_seq` first, at most `limit`.
std::expected<std::vector<OutboxEntry>, DbError> list_outbox(const Db& db, std::string_view collection,
                                                             std::string_view user_id, int64_t limit,
                                                             int64_t after_seq = 0);
// Whether the user's entry has a pending state (inside a transaction of the caller).
std::expected<bool, DbError> outbox_has_entry(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                              std::string_view entry_id);
// Keeps what a pull showed of the service's state of an entry with a pending state.
std::expected<void, DbError> set_outbox_remote(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                               std::string_view entry_id, std::string_view remote);
std::expected<void, DbError> delete_outbox(const Db& db, const std::vector<int64_t>& seqs);
// Records `error` on the entries; `count_attempt` adds one to their attempts.
std::expected<void, DbError> mark_outbox_failed(const Db& db, const std::vector<int64_t>& seqs, std::string_view error,
                                                bool count_attempt);
// Records that the service refused the entry on its own with `status` while it took events sent after it: it
// waits aside from now on; `count_attempt` adds one to its attempts.
std::expected<void, DbError> mark_outbox_refused(const Db& db, int64_t seq, std::string_view error, int64_t status,
                                                 bool count_attempt);

// What the service's answer to a request tells of one entry it carried.
struct OutboxSent {
  int64_t seq = 0;                    // the pending state sent
  std::string entry_id;               // empty for a body that is no event
  OutboxHeld held;                    // what is known of the service's copy now
  std::optional<std::string> remote;  // the state the service took, when it took it
};
// Takes the service's answer into the queue, in one transaction: a state the service took is no longer pending
// (`taken`); what is known of the service's copy goes to the entry's pending state, which is a later one when the
// user changed the entry while the request was out.
std::expected<void, DbError> record_outbox_sent(const Db& db, std::string_view collection, std::string_view user_id,
                                                const std::vector<OutboxSent>& sent, bool taken);
// A request with no known outcome: what is known of the service's copy goes to each entry's pending state, and
// `error` to the states sent (not to a later one), in one statement.
std::expected<void, DbError> mark_outbox_unknown(const Db& db, std::string_view collection, std::string_view user_id,
                                                 const std::vector<OutboxSent>& sent, std::string_view error);

// ---------------------------------------------------------------------------------------------------------------
// Sending local changes to the service's event logs. The synchronisation implements these. A signed-in user's
// change is queued in the outbox with the change itself and then flushed; a change of "anonymous" belongs to no
// account and gets one push attempt. The commands wait for either and only log its failure (its display text).

struct DictEventRequest {
  std::string op;  // "add", "edit", "delete"
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> replacement;
  bool is_auto_learned = false;
  std::optional<std::string> lang;
  bool operator==(const DictEventRequest&) const = default;
};

struct SnippetEventRequest {
  std::string op;  // "add", "edit", "delete"
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> content;
  bool operator==(const SnippetEventRequest&) const = default;
};

// The events as the service receives them: keys in wire order, absent optional texts left out
// ("is_auto_learned" always written), compact.
std::string event_body(const DictEventRequest& event);
std::string event_body(const SnippetEventRequest& event);

using PushResult = std::expected<void, std::string>;

class DictionarySync {
 public:
  virtual ~DictionarySync() = default;
  // One attempt, nothing kept on failure.
  virtual boost::asio::awaitable<PushResult> push_dictionary_events(std::vector<DictEventRequest> events) = 0;
  // Sends the user's queued dictionary events; what fails stays queued.
  virtual boost::asio::awaitable<PushResult> flush_dictionary(std::string user_id) = 0;
};

class SnippetSync {
 public:
  virtual ~SnippetSync() = default;
  virtual boost::asio::awaitable<PushResult> push_snippet_events(std::vector<SnippetEventRequest> events) = 0;
  virtual boost::asio::awaitable<PushResult> flush_snippets(std::string user_id) = 0;
};

// The events of adding a snippet: none for a local-only one.
std::vector<SnippetEventRequest> snippet_add_events(const Snippet& row);
// The events of deleting a snippet: none when it is local-only.
std::vector<SnippetEventRequest> snippet_delete_events(std::string_view id, bool local_only);

}  // namespace nuvek::db
