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

struct OutboxEntry {
  int64_t seq = 0;
  std::string collection;
  std::string user_id;
  std::string body;  // one event as compact JSON
  UtcTime created_at;
  int64_t attempts = 0;  // answers of the service that refused it for now
  std::optional<std::string> last_error;
  bool operator==(const OutboxEntry&) const = default;
};

std::expected<void, DbError> enqueue_outbox(sqlite3* conn, std::string_view collection, std::string_view user_id,
                                            std::string_view body, UtcTime now);
// The user's oldest entries of the collection first, at most `limit`.
std::expected<std::vector<OutboxEntry>, DbError> list_outbox(const Db& db, std::string_view collection,
                                                             std::string_view user_id, int64_t limit);
std::expected<void, DbError> delete_outbox(const Db& db, const std::vector<int64_t>& seqs);
// Records `error` on the entries; `count_attempt` adds one to their attempts.
std::expected<void, DbError> mark_outbox_failed(const Db& db, const std::vector<int64_t>& seqs,
                                                std::string_view error, bool count_attempt);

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
