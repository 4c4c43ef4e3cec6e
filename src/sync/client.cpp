#include "sync/sync.hpp"

#include "log/log.hpp"

namespace nuvek::sync {
namespace {

constexpr std::string_view kDictTarget = "nuvek_core::sync::dictionary";
constexpr std::string_view kSnippetTarget = "nuvek_core::sync::snippets";

// What differs between the two collections' pull cycles and pushes.
template <class Event>
struct Collection {
  std::string_view path;
  std::string_view cursor_key;
  std::expected<PullResponse<Event>, std::string> (*read_page)(const Json&);
  SyncResult (*apply)(const db::Db&, const Event&, std::string_view, auth::UtcTime);
};

const Collection<DictEventResponse> kDictionary{kDictEventsPath, kDictCursorKey, read_dict_pull_response,
                                                apply_dictionary_event};
const Collection<SnippetEventResponse> kSnippets{kSnippetEventsPath, kSnippetCursorKey, read_snippet_pull_response,
                                                 apply_snippet_event};

// An absent cursor, or one that is not a 64-bit integer, asks for everything after id 0.
int64_t read_cursor(const settings::Settings& settings, std::string_view key) {
  return settings.get_i64(key).value_or(0);
}

SyncResult write_cursor(const settings::Settings& settings, std::string_view key, int64_t value) {
  auto written = settings.set_i64(key, value);
  if (!written) return std::unexpected(SyncError::settings(std::move(written.error())));
  return {};
}

// The client is taken by value: the caller's copy may go away while the request is out.
template <class Event>
asio::awaitable<SyncResult> pull_cycle(SyncClient client, const Collection<Event>& collection) {
  const std::string user = client.user_id();
  const int64_t cursor = read_cursor(client.settings(), collection.cursor_key);

  auto reply = co_await client.api().get_json(std::string(collection.path) + "?since_id=" + std::to_string(cursor));
  if (!reply) co_return std::unexpected(SyncError::api(std::move(reply.error())));
  auto page = collection.read_page(*reply);
  if (!page) co_return std::unexpected(SyncError::api(api::ApiError::decode(std::move(page.error()))));

  // One statement per event, not one transaction: what was applied before a failure stays, and the unchanged
  // cursor brings the same page back next cycle (applying an event again gives the same row).
  for (const Event& event : page->events) {
    auto applied = collection.apply(client.db(), event, user, auth::UtcTime::now());
    if (!applied) co_return applied;
  }
  if (page->last_event_id != cursor) co_return write_cursor(client.settings(), collection.cursor_key, page->last_event_id);
  co_return SyncResult();
}

// Whether taking the push answer's "last_event_id" as the cursor skips no event this device has not pulled yet.
// The service numbers the accepted events up to "last_event_id"; when other devices' events lie between the
// cursor and those, jumping over them would lose them for good, so the cursor stays and the next pull brings
// them (and this device's own events, which apply again to the same rows).
bool push_keeps_every_event(int64_t cursor, const EventAppliedResponse& answer) {
  if (answer.last_event_id <= cursor) return true;
  if (answer.applied < 0) return false;
  const uint64_t gap = static_cast<uint64_t>(answer.last_event_id) - static_cast<uint64_t>(cursor);
  return gap <= static_cast<uint64_t>(answer.applied);
}

template <class Event>
asio::awaitable<SyncResult> push_events(SyncClient client, const Collection<Event>& collection, Json body) {
  auto reply = co_await client.api().post_json(std::string(collection.path), std::move(body));
  if (!reply) co_return std::unexpected(SyncError::api(std::move(reply.error())));
  auto answer = read_event_applied_response(*reply);
  if (!answer) co_return std::unexpected(SyncError::api(api::ApiError::decode(std::move(answer.error()))));
  const int64_t cursor = read_cursor(client.settings(), collection.cursor_key);
  if (!push_keeps_every_event(cursor, *answer)) co_return SyncResult();
  co_return write_cursor(client.settings(), collection.cursor_key, answer->last_event_id);
}

// The cycles never overlap: the next sleep starts when a cycle ends. A signed-out (or expired) session skips the
// cycle without a request and without a log line.
template <class Sync>
asio::awaitable<void> pull_loop(Sync sync, std::shared_ptr<const auth::TokenSource> tokens,
                                std::shared_ptr<runtime::Clock> clock, std::string_view target,
                                std::string_view failure) {
  if (!tokens) tokens = sync.api().token_source();
  for (;;) {
    co_await clock->sleep_for(kPullInterval);
    if (!tokens || !tokens->is_valid()) continue;
    auto pulled = co_await sync.sync_pull();
    if (!pulled) log::warn(target, "{}{}", failure, pulled.error().display());
  }
}

db::PushResult as_push_result(SyncResult r) {
  if (!r) return std::unexpected(r.error().display());
  return {};
}

}  // namespace

SyncClient::SyncClient(settings::Settings settings, auth::Session session, api::ApiClient api, db::Db db)
    : settings_(std::move(settings)), session_(std::move(session)), api_(std::move(api)), db_(std::move(db)) {}

std::string SyncClient::user_id() const { return db::current_user_id_or_anonymous(session_); }

// ------------------------------------------------------------------------------------------------- dictionary

SyncResult apply_dictionary_event(const db::Db& db, const DictEventResponse& event, std::string_view user_id,
                                  auth::UtcTime now) {
  db::DictionaryEntry row;
  row.id = event.id;
  row.user_id = std::string(user_id);
  row.text = event.text.value_or(std::string());
  row.replacement = event.replacement;
  row.created_at = now;  // an existing row keeps its own
  row.updated_at = now;
  if (event.op == "delete") row.deleted_at = now;  // anything else also brings a deleted row back
  row.event_id = event.event_id;
  auto stored = db::upsert_dictionary_entry(db, row);
  if (!stored) return std::unexpected(SyncError::db(stored.error().display()));
  return {};
}

asio::awaitable<SyncResult> DictionarySync::sync_pull() const {
  co_return co_await pull_cycle<DictEventResponse>(*this, kDictionary);
}

asio::awaitable<SyncResult> DictionarySync::push(std::vector<db::DictEventRequest> events) const {
  co_return co_await push_events<DictEventResponse>(*this, kDictionary, dict_push_request(events));
}

asio::awaitable<db::PushResult> DictionarySync::push_dictionary_events(std::vector<db::DictEventRequest> events) {
  co_return as_push_result(co_await push(std::move(events)));
}

asio::awaitable<void> dictionary_sync_pull_loop(DictionarySync sync, std::shared_ptr<const auth::TokenSource> tokens,
                                                std::shared_ptr<runtime::Clock> clock) {
  co_await pull_loop(std::move(sync), std::move(tokens), std::move(clock), kDictTarget, "dictionary sync_pull failed: ");
}

// ------------------------------------------------------------------------------------------------- snippets

SyncResult apply_snippet_event(const db::Db& db, const SnippetEventResponse& event, std::string_view user_id,
                               auth::UtcTime now) {
  db::Snippet row;
  row.id = event.id;
  row.user_id = std::string(user_id);
  row.name = event.name.value_or(std::string());
  row.content = event.content.value_or(std::string());
  row.local_only = false;  // a new row is synced; an existing one keeps its flag
  row.created_at = now;
  row.updated_at = now;
  if (event.op == "delete") row.deleted_at = now;
  row.event_id = event.event_id;
  auto stored = db::upsert_snippet(db, row);
  if (!stored) return std::unexpected(SyncError::db(stored.error().display()));
  return {};
}

asio::awaitable<SyncResult> SnippetSync::sync_pull() const {
  co_return co_await pull_cycle<SnippetEventResponse>(*this, kSnippets);
}

asio::awaitable<SyncResult> SnippetSync::push(std::vector<db::SnippetEventRequest> events) const {
  co_return co_await push_events<SnippetEventResponse>(*this, kSnippets, snippet_push_request(events));
}

asio::awaitable<SyncResult> SnippetSync::push_snippet_add(db::Snippet row) const {
  auto events = db::snippet_add_events(row);
  if (events.empty()) co_return SyncResult();
  co_return co_await push(std::move(events));
}

asio::awaitable<SyncResult> SnippetSync::push_snippet_delete(std::string id, bool local_only) const {
  auto events = db::snippet_delete_events(id, local_only);
  if (events.empty()) co_return SyncResult();
  co_return co_await push(std::move(events));
}

asio::awaitable<db::PushResult> SnippetSync::push_snippet_events(std::vector<db::SnippetEventRequest> events) {
  co_return as_push_result(co_await push(std::move(events)));
}

asio::awaitable<void> snippets_sync_pull_loop(SnippetSync sync, std::shared_ptr<const auth::TokenSource> tokens,
                                              std::shared_ptr<runtime::Clock> clock) {
  co_await pull_loop(std::move(sync), std::move(tokens), std::move(clock), kSnippetTarget, "snippet sync_pull failed: ");
}

}  // namespace nuvek::sync
