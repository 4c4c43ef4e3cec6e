#include "sync/sync.hpp"

#include "log/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace nuvek::sync {

// A turn that coroutines wait for without holding a thread: one holder at a time, the others in arrival order.
class FlushTurn {
 public:
  class Held {
   public:
    explicit Held(FlushTurn* turn) : turn_(turn) {}
    Held(Held&& o) noexcept : turn_(std::exchange(o.turn_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (turn_) turn_->release();
    }

   private:
    FlushTurn* turn_;
  };

  asio::awaitable<Held> take() {
    std::optional<runtime::ReplyReceiver<bool>> wait;
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
      } else {
        auto [tx, rx] = runtime::oneshot<bool>();
        waiting_.push_back(std::move(tx));
        wait.emplace(std::move(rx));
      }
    }
    if (wait) co_await wait->wait();  // handed over by the holder's release
    co_return Held(this);
  }

 private:
  void release() {
    std::deque<runtime::ReplySender<bool>> gone;  // senders of waiters that left, dropped outside the lock
    std::lock_guard lock(mutex_);
    while (!waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next.send(true)) return;  // the turn passes straight to the next waiter
      gone.push_back(std::move(next));
    }
    held_ = false;
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<runtime::ReplySender<bool>> waiting_;
};

namespace {

constexpr std::string_view kDictTarget = "nuvek_core::sync::dictionary";
constexpr std::string_view kSnippetTarget = "nuvek_core::sync::snippets";

// What differs between the two collections' pull cycles and pushes.
template <class Event>
struct Collection {
  std::string_view name;  // the outbox's collection
  std::string_view path;
  std::string_view legacy_cursor_key;
  std::string (*cursor_key)(std::string_view);
  std::string_view target;
  std::expected<PullResponse<Event>, std::string> (*read_page)(const Json&);
  SyncResult (*apply)(const db::Db&, const Event&, std::string_view, auth::UtcTime);
};

const Collection<DictEventResponse> kDictionary{db::kDictionaryCollection, kDictEventsPath, kDictCursorKey,
                                                dict_cursor_key,           kDictTarget,     read_dict_pull_response,
                                                apply_dictionary_event};
const Collection<SnippetEventResponse> kSnippets{db::kSnippetsCollection, kSnippetEventsPath, kSnippetCursorKey,
                                                 snippet_cursor_key,      kSnippetTarget,     read_snippet_pull_response,
                                                 apply_snippet_event};

// Runs `f` on the client's blocking pool (inline when it has none) and gives its result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking(const SyncClient& client, F f) {
  using R = std::invoke_result_t<F>;
  const auto& pool = client.api().blocking();
  if (!pool) co_return f();
  auto value = co_await runtime::detail::async_run_blocking<F, R>(pool, std::move(f));
  co_return std::move(*value);
}

SyncResult settings_failure(std::string text) { return std::unexpected(SyncError::settings(std::move(text))); }

// The user's cursor. An absent one, or one that is not a 64-bit integer, asks for everything after id 0; the one
// cursor of earlier versions becomes the cursor of the first user who reads it and is then removed, and so are
// cursors kept under another spelling of the user's address before addresses were folded (the lowest of them is
// taken, so that no event after any of them is skipped). A store that cannot be read fails: reading it as 0 would
// apply the whole log again over the local rows.
std::expected<int64_t, SyncError> read_cursor(const settings::Settings& settings, const std::string& key,
                                              std::string_view legacy_key, std::string_view user) {
  auto own = settings.read_i64(key);
  if (!own) return std::unexpected(SyncError::settings(std::move(own.error())));
  std::optional<int64_t> cursor = *own;

  const std::string prefix = std::string(legacy_key) + ".";
  std::optional<int64_t> spelled;
  std::vector<std::string> spellings;
  for (auto& other : settings.keys_with_prefix(prefix)) {
    if (other == key || auth::fold_account_email(std::string_view(other).substr(prefix.size())) != user) continue;
    if (auto value = settings.get_i64(other)) spelled = spelled ? std::min(*spelled, *value) : *value;
    spellings.push_back(std::move(other));
  }
  if (!cursor && spelled) {
    if (auto taken = settings.set_i64(key, *spelled); !taken)
      return std::unexpected(SyncError::settings(std::move(taken.error())));
    cursor = spelled;
  }
  for (const auto& other : spellings) {
    if (auto removed = settings.remove(other); !removed)
      return std::unexpected(SyncError::settings(std::move(removed.error())));
  }

  auto legacy = settings.read_i64(legacy_key);
  if (!legacy) return std::unexpected(SyncError::settings(std::move(legacy.error())));
  if (*legacy) {
    if (!cursor) {
      if (auto taken = settings.set_i64(key, **legacy); !taken)
        return std::unexpected(SyncError::settings(std::move(taken.error())));
      cursor = **legacy;
    }
    if (auto removed = settings.remove(legacy_key); !removed)
      return std::unexpected(SyncError::settings(std::move(removed.error())));
  }
  return cursor.value_or(0);
}

SyncResult write_cursor(const settings::Settings& settings, const std::string& key, int64_t value) {
  auto written = settings.set_i64(key, value);
  if (!written) return settings_failure(std::move(written.error()));
  return {};
}

constexpr uint16_t kTooLarge = 413;

bool is_status(const api::ApiError& error, uint16_t code) {
  return error.kind() == api::ApiError::Kind::Status && error.status_code() == code;
}

// A 4xx the service will refuse however often the batch is sent. 408 and 429 say "later", 413 "smaller", and 401
// is about the session, not the events.
bool never_accepted(const api::ApiError& error) {
  if (error.kind() != api::ApiError::Kind::Status) return false;
  const uint16_t code = error.status_code();
  return code >= 400 && code < 500 && code != 408 && code != 429 && code != kTooLarge;
}

// Only the service's own refusals that may succeed later count towards the limit (408, 429, 5xx). A transport
// failure, a missing session, a 401 or a redirect says nothing about the events.
bool counts_as_attempt(const api::ApiError& error) {
  if (error.kind() != api::ApiError::Kind::Status) return false;
  const uint16_t code = error.status_code();
  return code == 408 || code == 429 || code >= 500;
}

template <class Event>
asio::awaitable<SyncResult> flush_outbox(SyncClient client, const Collection<Event>& collection, std::string user,
                                         FlushAttempt attempt) {
  if (user == db::kAnonymousUser) co_return SyncResult();  // nothing of "anonymous" is ever queued
  auto turn = co_await client.flush_turn()->take();
  // Halved for the rest of this flush each time the service finds a batch too large (413).
  size_t limit = kFlushBatchSize;
  for (;;) {
    auto read = [&client, &collection, &user, limit] {
      return db::list_outbox(client.db(), collection.name, user, static_cast<int64_t>(limit));
    };
    auto batch = co_await on_blocking(client, std::move(read));
    if (!batch) co_return std::unexpected(SyncError::db(batch.error().display()));
    if (batch->empty()) co_return SyncResult();

    std::vector<int64_t> seqs;
    Json events = Json::array();
    for (const auto& entry : *batch) {
      seqs.push_back(entry.seq);
      events.push_back(Json::parse(entry.body, nullptr, /*allow_exceptions=*/false));
    }
    Json body = Json::object();
    body["events"] = std::move(events);

    auto reply = co_await client.api().post_json(std::string(collection.path), std::move(body));
    std::optional<api::ApiError> failure;
    if (!reply) {
      failure = std::move(reply.error());
    } else if (auto answer = read_event_applied_response(*reply); !answer) {
      failure = api::ApiError::decode(std::move(answer.error()));
    }

    auto drop = [&client](std::vector<int64_t> which) -> asio::awaitable<SyncResult> {
      auto done = [&client, &which] { return db::delete_outbox(client.db(), which); };
      auto deleted = co_await on_blocking(client, std::move(done));
      if (!deleted) co_return std::unexpected(SyncError::db(deleted.error().display()));
      co_return SyncResult();
    };

    if (!failure) {
      if (auto dropped = co_await drop(std::move(seqs)); !dropped) co_return dropped;
      continue;
    }
    // A peer's text in it was bounded where it came in.
    const std::string text = SyncError::api(*failure).display();

    if (failure->kind() == api::ApiError::Kind::Decode) {
      // A 2xx: the service took the batch, only its answer does not read. Sending it again would record the same
      // changes twice, so it counts as sent, once.
      log::warn(collection.target, "the service took {} queued {} events but its answer did not read: {}",
                seqs.size(), collection.name, text);
      if (auto dropped = co_await drop(std::move(seqs)); !dropped) co_return dropped;
      continue;
    }
    if (is_status(*failure, kTooLarge)) {
      if (batch->size() > 1) {
        limit = (batch->size() + 1) / 2;  // the first half next, then the rest, still in seq order
        continue;
      }
      log::warn(collection.target, "dropped queued {} event {} the service refused with status {}: {}",
                collection.name, batch->front().seq, kTooLarge, text);
      if (auto dropped = co_await drop(std::move(seqs)); !dropped) co_return dropped;
      continue;
    }
    if (never_accepted(*failure)) {
      log::warn(collection.target, "dropped {} queued {} events the service refused: {}", seqs.size(),
                collection.name, text);
      if (auto dropped = co_await drop(std::move(seqs)); !dropped) co_return dropped;
      continue;
    }

    const bool counted = attempt == FlushAttempt::Counted && counts_as_attempt(*failure);
    auto keep = [&client, &seqs, &text, counted] { return db::mark_outbox_failed(client.db(), seqs, text, counted); };
    if (auto kept = co_await on_blocking(client, std::move(keep)); !kept)
      co_return std::unexpected(SyncError::db(kept.error().display()));
    if (counted) {
      std::vector<int64_t> spent;
      for (const auto& entry : *batch) {
        if (entry.attempts + 1 < kMaxOutboxAttempts) continue;
        spent.push_back(entry.seq);
        log::warn(collection.target, "dropped queued {} event {} after {} attempts: {}", collection.name, entry.seq,
                  entry.attempts + 1, text);
      }
      if (!spent.empty()) {
        if (auto dropped = co_await drop(std::move(spent)); !dropped) co_return dropped;
      }
    }
    co_return std::unexpected(SyncError::api(std::move(*failure)));
  }
}

// The client is taken by value: the caller's copy may go away while the request is out.
template <class Event>
asio::awaitable<SyncResult> pull_cycle(SyncClient client, const Collection<Event>& collection) {
  const std::string user = client.user_id();
  const std::string key = collection.cursor_key(user);
  auto read = [&client, &key, &collection, &user] {
    return read_cursor(client.settings(), key, collection.legacy_cursor_key, user);
  };
  auto cursor = co_await on_blocking(client, std::move(read));
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));

  if (auto flushed = co_await flush_outbox(client, collection, user, FlushAttempt::Counted); !flushed)
    co_return flushed;

  auto reply = co_await client.api().get_json(std::string(collection.path) + "?since_id=" + std::to_string(*cursor));
  if (!reply) co_return std::unexpected(SyncError::api(std::move(reply.error())));
  auto page = collection.read_page(*reply);
  if (!page) co_return std::unexpected(SyncError::api(api::ApiError::decode(std::move(page.error()))));

  // One statement per event, not one transaction: what was applied before a failure stays, and the unchanged
  // cursor brings the same page back next cycle (applying an event again gives the same row).
  auto apply = [&client, &collection, &page, &user, &key, cursor = *cursor]() -> SyncResult {
    for (const Event& event : page->events) {
      auto applied = collection.apply(client.db(), event, user, auth::UtcTime::now());
      if (!applied) return applied;
    }
    if (page->last_event_id != cursor) return write_cursor(client.settings(), key, page->last_event_id);
    return {};
  };
  co_return co_await on_blocking(client, std::move(apply));
}

// One attempt, nothing queued; the answer is read (a malformed one is an error) but the cursor stays: only pulls
// move it, so the events of other devices before these are still pulled.
template <class Event>
asio::awaitable<SyncResult> push_events(SyncClient client, const Collection<Event>& collection, Json body) {
  auto reply = co_await client.api().post_json(std::string(collection.path), std::move(body));
  if (!reply) co_return std::unexpected(SyncError::api(std::move(reply.error())));
  auto answer = read_event_applied_response(*reply);
  if (!answer) co_return std::unexpected(SyncError::api(api::ApiError::decode(std::move(answer.error()))));
  co_return SyncResult();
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
    // A peer's text in it was bounded where it came in.
    if (!pulled) log::warn(target, "{}{}", failure, pulled.error().display());
  }
}

// The error as the commands log it; a peer's text in it was bounded where it came in.
db::PushResult as_push_result(SyncResult r) {
  if (!r) return std::unexpected(r.error().display());
  return {};
}

}  // namespace

std::string dict_cursor_key(std::string_view user_id) { return fmt::format("{}.{}", kDictCursorKey, user_id); }
std::string snippet_cursor_key(std::string_view user_id) { return fmt::format("{}.{}", kSnippetCursorKey, user_id); }

SyncClient::SyncClient(settings::Settings settings, auth::Session session, api::ApiClient api, db::Db db)
    : settings_(std::move(settings)),
      session_(std::move(session)),
      api_(std::move(api)),
      db_(std::move(db)),
      flush_turn_(std::make_shared<FlushTurn>()) {}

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

asio::awaitable<SyncResult> DictionarySync::flush(std::string user_id, FlushAttempt attempt) const {
  co_return co_await flush_outbox<DictEventResponse>(*this, kDictionary, std::move(user_id), attempt);
}

asio::awaitable<db::PushResult> DictionarySync::flush_dictionary(std::string user_id) {
  co_return as_push_result(co_await flush(std::move(user_id)));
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

asio::awaitable<SyncResult> SnippetSync::flush(std::string user_id, FlushAttempt attempt) const {
  co_return co_await flush_outbox<SnippetEventResponse>(*this, kSnippets, std::move(user_id), attempt);
}

asio::awaitable<db::PushResult> SnippetSync::flush_snippets(std::string user_id) {
  co_return as_push_result(co_await flush(std::move(user_id)));
}

asio::awaitable<void> snippets_sync_pull_loop(SnippetSync sync, std::shared_ptr<const auth::TokenSource> tokens,
                                              std::shared_ptr<runtime::Clock> clock) {
  co_await pull_loop(std::move(sync), std::move(tokens), std::move(clock), kSnippetTarget, "snippet sync_pull failed: ");
}

}  // namespace nuvek::sync
