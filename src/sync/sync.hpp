// Synchronisation of the dictionary and the snippets with the service's event logs. Every change any device makes
// becomes an event with an id the service assigns; a device sends its own changes from its outbox and pulls, once
// a minute, the events after the highest id it knows (its cursor, kept per user in the settings store), applying
// them to its tables. Only pulls move the cursor: this device's own events come back with the next pull and apply
// again to the same rows, and no event of another device is ever skipped.
//
// Setup builds one client per collection, registers it as the `db::DictionarySync` / `db::SnippetSync` the
// commands push through, and spawns a copy of it in its pull loop:
//
//   auto dict = std::make_shared<sync::DictionarySync>(settings, session, api, database);
//   app.manage<db::DictionarySync>(dict);
//   rt.spawn("dictionary-sync", [s = *dict] { return sync::dictionary_sync_pull_loop(s); });
//
// The owner of pulled rows is read from the session at the start of every cycle, so rows pulled after a sign-in
// belong to the user who signed in.
#pragma once

#include "api/api.hpp"
#include "auth/session.hpp"
#include "db/db.hpp"
#include "db/events.hpp"
#include "runtime/clock.hpp"
#include "settings/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::sync {

namespace asio = boost::asio;
using Json = api::Json;

// The cursors are kept per user under these keys followed by "." and the user id (the folded address). A key
// without the suffix is the one cursor of earlier versions: the first user who pulls takes it over, and it is
// removed; so is a key under another spelling of the user's address, which that user takes over.
inline constexpr std::string_view kDictCursorKey = "nuvek.sync.dictLastEventID";
inline constexpr std::string_view kSnippetCursorKey = "nuvek.sync.snippetLastEventID";
std::string dict_cursor_key(std::string_view user_id);
std::string snippet_cursor_key(std::string_view user_id);

// A flush sends at most this many events in one request; a batch the service refuses (a 4xx other than 401, 408
// and 429) or fails on (a 5xx) is halved, down to single events.
inline constexpr size_t kFlushBatchSize = 500;
// Pull cycles in which the service refused an entry on its own while it took events sent after it, before the
// entry's pending state is dropped. A day of one-minute cycles, at least 24 hours of the program running signed
// in: what the service refuses for reasons other than the entry (a deployment, a proxy's rule, a fault on its
// side) is mended within a working day, and an entry that waits aside holds up nothing. A refusal after which the
// service took nothing never counts, however long that lasts and whatever it answers (an outage, one that begins
// in the middle of a flush, an address that refuses every push), and neither do the commands' own flushes,
// 408, 429, transport failures, redirects and 401: a device offline or signed out, a user editing busily while
// the service is down, or an address that refuses everything, loses nothing.
inline constexpr int64_t kMaxOutboxAttempts = 1440;

// Whether a flush's refusal counts towards `kMaxOutboxAttempts`: only the pull loop's flushes do.
enum class FlushAttempt : uint8_t { Uncounted, Counted };
inline constexpr std::string_view kDictEventsPath = "/v1/dictionary/events";
inline constexpr std::string_view kSnippetEventsPath = "/v1/snippets/events";
inline constexpr std::chrono::seconds kPullInterval{60};

// ---------------------------------------------------------------------------------------------------------------
// The error of every pull and push.

class SyncError {
 public:
  enum class Kind : uint8_t { Api, Db, Settings };

  static SyncError api(api::ApiError error) { return SyncError(Kind::Api, std::move(error), {}); }
  static SyncError db(std::string text) { return SyncError(Kind::Db, std::nullopt, std::move(text)); }
  static SyncError settings(std::string text) { return SyncError(Kind::Settings, std::nullopt, std::move(text)); }

  Kind kind() const { return kind_; }
  // The service's error (Api only).
  const std::optional<api::ApiError>& api_error() const { return api_; }
  // "api: …", "db: …", "settings: …".
  std::string display() const;

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind k, std::optional<api::ApiError> a, std::string t)
      : kind_(k), api_(std::move(a)), text_(std::move(t)) {}
  Kind kind_;
  std::optional<api::ApiError> api_;
  std::string text_;
};

using SyncResult = std::expected<void, SyncError>;

// ---------------------------------------------------------------------------------------------------------------
// Wire records.
//
// Reading is strict: a record is an object (unknown keys skipped) or an array of its values in field order
// (missing trailing values are absent, extra ones refused); integers are JSON integers within 64 bits (5.0, a
// string or null is refused); a failure anywhere refuses the whole reply. The error is a short reason. A reply
// naming a key twice is already refused by `api::ApiClient` as it parses the body.

struct DictEventResponse {
  int64_t event_id = 0;
  std::string op;  // exactly "delete" deletes; anything else is an upsert
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> replacement;
  bool is_auto_learned = false;
  std::optional<std::string> lang;
  std::string timestamp;
  bool operator==(const DictEventResponse&) const = default;
};

struct SnippetEventResponse {
  int64_t event_id = 0;
  std::string op;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> content;
  std::string timestamp;
  bool operator==(const SnippetEventResponse&) const = default;
};

template <class Event>
struct PullResponse {
  std::vector<Event> events;
  int64_t last_event_id = 0;
  bool has_more = false;  // one page is taken per cycle; the next comes with the next cycle
  bool operator==(const PullResponse&) const = default;
};
using DictPullResponse = PullResponse<DictEventResponse>;
using SnippetPullResponse = PullResponse<SnippetEventResponse>;

struct EventAppliedResponse {
  int64_t applied = 0;
  int64_t last_event_id = 0;
  bool operator==(const EventAppliedResponse&) const = default;
};

std::expected<DictPullResponse, std::string> read_dict_pull_response(const Json& json);
std::expected<SnippetPullResponse, std::string> read_snippet_pull_response(const Json& json);
std::expected<EventAppliedResponse, std::string> read_event_applied_response(const Json& json);

// Pushed events: keys in wire order, absent optional texts left out ("is_auto_learned" always written).
Json to_json(const db::DictEventRequest& event);
Json to_json(const db::SnippetEventRequest& event);
// {"events": [...]}
Json dict_push_request(const std::vector<db::DictEventRequest>& events);
Json snippet_push_request(const std::vector<db::SnippetEventRequest>& events);

// ---------------------------------------------------------------------------------------------------------------
// Applying pulled events: one upsert each, every time field set to `now`, owned by `user_id` when the row is new.
// An existing row of `user_id` keeps its created_at; a row of another owner, and a local-only snippet, are left
// as they are (this device's own "delete" of a snippet switched to local-only comes back this way).

SyncResult apply_dictionary_event(const db::Db& db, const DictEventResponse& event, std::string_view user_id,
                                  auth::UtcTime now = auth::UtcTime::now());
SyncResult apply_snippet_event(const db::Db& db, const SnippetEventResponse& event, std::string_view user_id,
                               auth::UtcTime now = auth::UtcTime::now());

// ---------------------------------------------------------------------------------------------------------------
// The sync clients. Copies share the settings store, the session, the HTTP client, the database connection and
// the flush turn; nothing in them changes after construction. Flushes of one client (and its copies) take turns,
// so no queued event is sent twice at once; statements and settings saves run on the API client's blocking pool.

class FlushTurn;

// The account a flush or a pull cycle speaks for: the session's account id (by the rule of
// `db::current_user_id_or_anonymous`) and its token, read together.
struct Account {
  std::string user;
  std::optional<std::string> token;
  bool operator==(const Account&) const = default;
};

class SyncClient {
 public:
  SyncClient(settings::Settings settings, auth::Session session, api::ApiClient api, db::Db db);
  const std::shared_ptr<FlushTurn>& flush_turn() const { return flush_turn_; }

  // The owner of the rows pulled now: the account id of the session (`db::current_user_id_or_anonymous`).
  std::string user_id() const;
  // The session's account now, id and token from one reading of the session.
  Account account() const;
  // This client speaking for `account` alone: its requests carry the account's token while the session still
  // holds that account (the same id and the same token), and send nothing ("no auth session") once a sign-out or
  // another sign-in has replaced it. A 401 is reported to the session as before.
  SyncClient speaking_for(const Account& account) const;
  const settings::Settings& settings() const { return settings_; }
  const auth::Session& session() const { return session_; }
  const api::ApiClient& api() const { return api_; }
  const db::Db& db() const { return db_; }

 protected:
  settings::Settings settings_;
  auth::Session session_;
  api::ApiClient api_;
  db::Db db_;
  std::shared_ptr<FlushTurn> flush_turn_;
};

class DictionarySync final : public SyncClient, public db::DictionarySync {
 public:
  using SyncClient::SyncClient;

  // One pull cycle, for the account of the session at its start (id and token read together), holding the flush
  // turn throughout: flush that account's outbox (a failure that left changes unsent for now ends the cycle; the
  // service's refusal of events, or its failure on them, does not), GET the page after the account's cursor with
  // the account's token, apply its events in order as the account's rows, then move the cursor to the page's
  // "last_event_id" when it differs. An event of an entry with a pending state leaves the row as the user left it
  // (the service's state is kept in the outbox, and shown if the pending state is dropped). A sign-out or another
  // sign-in meanwhile ends the cycle before its next request. Stops at the first failing event; the cursor then
  // stays, so the next cycle asks for the same page again. A cursor that cannot be read fails the cycle before any
  // request.
  asio::awaitable<SyncResult> sync_pull() const;
  // POSTs all `events` in one request for the session's account as it is now, and reads the answer; the cursor
  // stays. With no session token nothing is sent.
  asio::awaitable<SyncResult> push(std::vector<db::DictEventRequest> events) const;
  // Sends the user's pending states (one per entry, see db::enqueue_outbox), at most `kFlushBatchSize` a request,
  // each as the op the service needs for what it holds of the entry, and removes what the service took; a 2xx whose
  // answer does not read counts as taken (and is logged), so nothing is recorded twice. The flush speaks for the
  // session's account as it is once the flush has its turn, and sends nothing of `user_id`'s unless that is the
  // account. A batch the service refuses (a 4xx other than 401, 408 and 429) or fails on (a 5xx) is halved down to
  // the entries at fault; one refused while the service took events sent after it waits aside with its error and is
  // sent on its own from then on, after the others. A 5xx, a time-out or a transport failure leaves its entries as
  // ones the service may hold. Three single entries refused alike with nothing taken between them end the flush;
  // any other failure keeps the entries with the error for the next flush and is returned. The flush fails with the
  // service's refusal when it took nothing, for the service may be refusing everything. `attempt` says whether the
  // refusals count towards the limit (the details are in outbox.cpp).
  asio::awaitable<SyncResult> flush(std::string user_id, FlushAttempt attempt = FlushAttempt::Uncounted) const;
  // The commands' views: the error as its display text, a peer's text in it bounded where it came in. A
  // command's flush never counts an attempt; its one push (a change of "anonymous") speaks for the signed-out
  // account only.
  asio::awaitable<db::PushResult> push_dictionary_events(std::vector<db::DictEventRequest> events) override;
  asio::awaitable<db::PushResult> flush_dictionary(std::string user_id) override;
};

class SnippetSync final : public SyncClient, public db::SnippetSync {
 public:
  using SyncClient::SyncClient;

  asio::awaitable<SyncResult> sync_pull() const;
  asio::awaitable<SyncResult> push(std::vector<db::SnippetEventRequest> events) const;
  asio::awaitable<SyncResult> flush(std::string user_id, FlushAttempt attempt = FlushAttempt::Uncounted) const;
  // An "add" of the stored row; nothing is sent (success) when it is local-only.
  asio::awaitable<SyncResult> push_snippet_add(db::Snippet row) const;
  // A "delete" of `id`; nothing is sent (success) when `local_only` is true.
  asio::awaitable<SyncResult> push_snippet_delete(std::string id, bool local_only) const;
  asio::awaitable<db::PushResult> push_snippet_events(std::vector<db::SnippetEventRequest> events) override;
  asio::awaitable<db::PushResult> flush_snippets(std::string user_id) override;
};

// For the whole run: a fresh 60 s sleep, then, only while the session is valid (`tokens`, by default the API
// client's token source), one pull cycle whose failure is logged as a warning. Never returns; aborting its task
// ends it.
asio::awaitable<void> dictionary_sync_pull_loop(DictionarySync sync,
                                                std::shared_ptr<const auth::TokenSource> tokens = {},
                                                std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
asio::awaitable<void> snippets_sync_pull_loop(SnippetSync sync, std::shared_ptr<const auth::TokenSource> tokens = {},
                                              std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());

}  // namespace nuvek::sync
