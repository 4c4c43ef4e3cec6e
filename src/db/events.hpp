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
// The outbox: every local dictionary and snippet change of a signed-in user, as the exact event that will be
// sent, kept until the service has taken it. A change and its entry are written in one transaction.

inline constexpr std::string_view kDictionaryCollection = "dictionary";
inline constexpr std::string_view kSnippetsCollection = "snippets";

// What the service's refusals of an entry sent on its own say.
enum class OutboxRefusal : int64_t {
  None = 0,   // never refused on its own
  Alone = 1,  // refused, or failed on, on its own: it waits aside; the service may still be refusing everything
  Own = 2,    // refused on its own while the service took other events of the queue: it is this event
};

struct OutboxEntry {
  int64_t seq = 0;
  std::string collection;
  std::string user_id;
  std::string body;  // one event as compact JSON
  UtcTime created_at;
  // Pull cycles in which the service refused it (on its own, or for now) while it took other events of the queue.
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  OutboxRefusal refusal = OutboxRefusal::None;
  bool operator==(const OutboxEntry&) const = default;
};

std::expected<void, DbError> enqueue_outbox(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                            std::string_view body, UtcTime now);
// The user's oldest entries of the collection after `after_seq` first, at most `limit`.
std::expected<std::vector<OutboxEntry>, DbError> list_outbox(const Db& db, std::string_view collection,
                                                             std::string_view user_id, int64_t limit,
                                                             int64_t after_seq = 0);
std::expected<void, DbError> delete_outbox(const Db& db, const std::vector<int64_t>& seqs);
// Records `error` on the entries; `count_attempt` adds one to their attempts.
std::expected<void, DbError> mark_outbox_failed(const Db& db, const std::vector<int64_t>& seqs, std::string_view error,
                                                bool count_attempt);
// Records that the service refused the entry on its own with `error`: it waits aside from now on, its refusal
// at least `refusal`; `count_attempt` adds one to its attempts.
std::expected<void, DbError> mark_outbox_refused(const Db& db, int64_t seq, std::string_view error,
                                                 OutboxRefusal refusal, bool count_attempt);
// The service took other events of the user's queue: the refusals of every entry waiting aside are its own.
std::expected<void, DbError> mark_outbox_refusals_own(const Db& db, std::string_view collection,
                                                      std::string_view user_id);

// What folding an entry's queued events into its latest state left of them.
enum class OutboxFold : uint8_t {
  Unchanged,  // nothing after the first: the entry's queue is as it was
  Latest,     // one event: the entry's latest state, at its latest event's place, as never sent before
  Nothing,    // the service never took the entry and the user deleted it: nothing of it is queued
};
// The user's queued events of one entry (the "id" of their events) from `from_seq` on are whole states of it: they
// become the latest one, in one transaction. Its op is what the service needs: "add" when the first of them is an
// add (the service never took the entry), the latest event's own otherwise; and none at all when the latest is a
// delete of an entry the service never took. The latest event keeps its seq, so events queued after it meanwhile
// stay behind it. An event that does not read as an object with a string "op" leaves the queue as it is.
std::expected<OutboxFold, DbError> fold_outbox_entry(const Db& db, std::string_view collection,
                                                     std::string_view user_id, std::string_view entry_id,
                                                     int64_t from_seq);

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
