#include "sync/sync.hpp"

#include "log/log.hpp"
#include "sync/outbox_internal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuvek::sync {

namespace {

constexpr std::string_view kDictTarget = "nuvek_core::sync::dictionary";
constexpr std::string_view kSnippetTarget = "nuvek_core::sync::snippets";

// What differs between the two collections' pull cycles and pushes.
template <class Event>
struct Collection {
  detail::OutboxQueue queue;  // the outbox's name for it, its path, its log target and how a dropped entry is shown
  std::string_view legacy_cursor_key;
  std::string (*cursor_key)(std::string_view);
  std::expected<PullResponse<Event>, std::string> (*read_page)(const Json&);
  // One pulled event's row, written inside the caller's transaction.
  std::expected<void, db::DbError> (*store)(sqlite3*, const Event&, std::string_view, auth::UtcTime);
  // The pulled event as the outbox keeps it for an entry with a pending state.
  Json (*remote)(const Event&);
};

db::DictionaryEntry dictionary_row_of(const DictEventResponse& event, std::string_view user_id, auth::UtcTime now) {
  db::DictionaryEntry row;
  row.id = event.id;
  row.user_id = std::string(user_id);
  row.text = event.text.value_or(std::string());
  row.replacement = event.replacement;
  row.created_at = now;  // an existing row keeps its own
  row.updated_at = now;
  if (event.op == "delete") row.deleted_at = now;  // anything else also brings a deleted row back
  row.event_id = event.event_id;
  return row;
}

db::Snippet snippet_row_of(const SnippetEventResponse& event, std::string_view user_id, auth::UtcTime now) {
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
  return row;
}

std::expected<void, db::DbError> store_dictionary_event(sqlite3* conn, const DictEventResponse& event,
                                                        std::string_view user_id, auth::UtcTime now) {
  return db::upsert_dictionary_entry(conn, dictionary_row_of(event, user_id, now));
}

std::expected<void, db::DbError> store_snippet_event(sqlite3* conn, const SnippetEventResponse& event,
                                                     std::string_view user_id, auth::UtcTime now) {
  return db::upsert_snippet(conn, snippet_row_of(event, user_id, now));
}

Json kept_dictionary_event(const DictEventResponse& e) {
  Json j{{"event_id", e.event_id}, {"op", e.op}, {"id", e.id}};
  if (e.text) j["text"] = *e.text;
  if (e.replacement) j["replacement"] = *e.replacement;
  return j;
}

Json kept_snippet_event(const SnippetEventResponse& e) {
  Json j{{"event_id", e.event_id}, {"op", e.op}, {"id", e.id}};
  if (e.name) j["name"] = *e.name;
  if (e.content) j["content"] = *e.content;
  return j;
}

// A kept event's texts; none when absent or not a text.
std::optional<std::string> kept_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t kept_event_id(const Json& j) {
  auto it = j.find("event_id");
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

SyncResult db_result(std::expected<void, db::DbError> r) {
  if (!r) return std::unexpected(SyncError::db(r.error().display()));
  return {};
}

SyncResult restore_dictionary_entry(const db::Db& db, std::string_view user, std::string_view entry,
                                    const std::optional<std::string>& remote, db::OutboxHeld held) {
  const auto now = auth::UtcTime::now();
  const Json kept = remote ? Json::parse(*remote, nullptr, /*allow_exceptions=*/false) : Json();
  if (kept.is_object()) {
    DictEventResponse e;
    e.event_id = kept_event_id(kept);
    e.op = kept_text(kept, "op").value_or("");
    e.id = std::string(entry);
    e.text = kept_text(kept, "text");
    e.replacement = kept_text(kept, "replacement");
    return apply_dictionary_event(db, e, user, now);
  }
  if (held == db::OutboxHeld::No) return db_result(db::soft_delete_dictionary_entry(db, user, entry, now));
  return {};
}

SyncResult restore_snippet(const db::Db& db, std::string_view user, std::string_view entry,
                           const std::optional<std::string>& remote, db::OutboxHeld held) {
  const auto now = auth::UtcTime::now();
  const Json kept = remote ? Json::parse(*remote, nullptr, /*allow_exceptions=*/false) : Json();
  if (kept.is_object()) {
    SnippetEventResponse e;
    e.event_id = kept_event_id(kept);
    e.op = kept_text(kept, "op").value_or("");
    e.id = std::string(entry);
    e.name = kept_text(kept, "name");
    e.content = kept_text(kept, "content");
    return apply_snippet_event(db, e, user, now);
  }
  if (held == db::OutboxHeld::No) {
    // A local-only snippet was never the service's to show.
    auto stored = db::get_snippet(db, user, entry);
    if (!stored) return std::unexpected(SyncError::db(stored.error().display()));
    if (*stored && (*stored)->local_only) return {};
    return db_result(db::soft_delete_snippet(db, user, entry, now));
  }
  return {};
}

const Collection<DictEventResponse> kDictionary{
    {db::kDictionaryCollection, kDictEventsPath, kDictTarget, restore_dictionary_entry},
    kDictCursorKey,
    dict_cursor_key,
    read_dict_pull_response,
    store_dictionary_event,
    kept_dictionary_event};
const Collection<SnippetEventResponse> kSnippets{
    {db::kSnippetsCollection, kSnippetEventsPath, kSnippetTarget, restore_snippet},
    kSnippetCursorKey,
    snippet_cursor_key,
    read_snippet_pull_response,
    store_snippet_event,
    kept_snippet_event};

// The account a reading of the session names: its folded address (else "anonymous") and its token.
Account account_of(const auth::SessionData& data) {
  return Account{auth::account_email(data.email).value_or(std::string(db::kAnonymousUser)), data.token};
}

// The session as one account's flush or pull cycle reads it: that account's token while the session still holds
// it, none once a sign-out or another sign-in has replaced it, so that a request in flight when the user changes
// account is the account's last one. A refusal is reported where the client reported it before.
class AccountTokens final : public auth::TokenSource {
 public:
  AccountTokens(auth::Session session, Account account, std::shared_ptr<const auth::TokenSource> reports)
      : session_(std::move(session)), account_(std::move(account)), reports_(std::move(reports)) {}
  std::optional<std::string> token() const override {
    if (!account_.token || account_of(session_.snapshot()) != account_) return std::nullopt;
    return account_.token;
  }
  bool is_valid() const override {
    const auth::SessionData data = session_.snapshot();
    return account_.token && account_of(data) == account_ && auth::is_authenticated(data, auth::UtcTime::now());
  }
  void on_unauthorized(std::string_view refused_token) const override {
    if (reports_) reports_->on_unauthorized(refused_token);
  }

 private:
  auth::Session session_;
  Account account_;
  std::shared_ptr<const auth::TokenSource> reports_;
};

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

// The client is taken by value: the caller's copy may go away while the request is out.
template <class Event>
asio::awaitable<SyncResult> pull_cycle(SyncClient unfixed, const Collection<Event>& collection) {
  // One account for the whole cycle: its id names the cursor and the rows, its token goes with every request, and
  // a sign-out or another sign-in ends the cycle at its next request.
  const Account account = unfixed.account();
  const SyncClient client = unfixed.speaking_for(account);
  const std::string& user = account.user;
  const std::string key = collection.cursor_key(user);
  auto read = [&client, &key, &collection, &user] {
    return read_cursor(client.settings(), key, collection.legacy_cursor_key, user);
  };
  auto cursor = co_await runtime::on_blocking(client.api().blocking(), std::move(read));
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));

  // The cycle holds the flush turn from its flush to its last applied event, so that no state of an entry taken by
  // a command's flush meanwhile is overwritten by an older one on the page.
  auto turn = co_await client.flush_turn()->take();
  // A flush that stopped with changes it could not send for now ends the cycle (the pull would fail alike). One
  // whose changes the service refused or failed on has sent all it could: the pull goes on, and the refusal is the
  // cycle's failure when nothing else fails.
  const std::optional<Account> pinned = account;
  auto flushing = detail::flush_outbox(client, collection.queue, user, FlushAttempt::Counted, pinned, true);
  auto flushed = co_await std::move(flushing);
  if (!flushed && !detail::refused_events(flushed.error())) co_return flushed;

  auto getting = client.api().get_json(std::string(collection.queue.path) + "?since_id=" + std::to_string(*cursor));
  auto reply = co_await std::move(getting);
  if (!reply) co_return std::unexpected(SyncError::api(std::move(reply.error())));
  auto page = collection.read_page(*reply);
  if (!page) co_return std::unexpected(SyncError::api(api::ApiError::decode(std::move(page.error()))));

  // One transaction per event, not one for the page: what was applied before a failure stays, and the unchanged
  // cursor brings the same page back next cycle (applying an event again gives the same row). An entry with a
  // pending state keeps the user's state: the service's is kept beside it, shown if the pending one is dropped.
  auto apply = [&client, &collection, &page, &user, &key, cursor = *cursor]() -> SyncResult {
    for (const Event& event : page->events) {
      auto applied = client.db().with_transaction([&](sqlite3* conn) -> std::expected<void, db::DbError> {
        auto queued = db::outbox_has_entry(conn, collection.queue.name, user, event.id);
        if (!queued) return std::unexpected(std::move(queued.error()));
        if (*queued)
          return db::set_outbox_remote(conn, collection.queue.name, user, event.id,
                                       collection.remote(event).dump(-1, ' ', false, Json::error_handler_t::replace));
        return collection.store(conn, event, user, auth::UtcTime::now());
      });
      if (!applied) return std::unexpected(SyncError::db(applied.error().display()));
    }
    if (page->last_event_id != cursor) return write_cursor(client.settings(), key, page->last_event_id);
    return {};
  };
  if (auto applied = co_await runtime::on_blocking(client.api().blocking(), std::move(apply)); !applied)
    co_return applied;
  co_return flushed;
}

// One attempt, nothing queued; the answer is read (a malformed one is an error) but the cursor stays: only pulls
// move it, so the events of other devices before these are still pulled.
template <class Event>
asio::awaitable<SyncResult> push_events(SyncClient client, const Collection<Event>& collection, Json body) {
  auto posting = client.api().post_json(std::string(collection.queue.path), std::move(body));
  auto reply = co_await std::move(posting);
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

// The signed-out account, as a change of "anonymous" pushes for: the session's token only while the session still
// names no account, so that a sign-in that completes meanwhile never carries the change into that account's log.
Account signed_out(const SyncClient& client) {
  Account now = client.account();
  if (now.user != db::kAnonymousUser) now = Account{std::string(db::kAnonymousUser), std::nullopt};
  return now;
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

Account SyncClient::account() const { return account_of(session_.snapshot()); }

SyncClient SyncClient::speaking_for(const Account& account) const {
  SyncClient fixed = *this;
  fixed.api_ = api_.with_token_source(std::make_shared<AccountTokens>(session_, account, api_.token_source()));
  return fixed;
}

// ------------------------------------------------------------------------------------------------- dictionary

SyncResult apply_dictionary_event(const db::Db& db, const DictEventResponse& event, std::string_view user_id,
                                  auth::UtcTime now) {
  return db_result(db::upsert_dictionary_entry(db, dictionary_row_of(event, user_id, now)));
}

asio::awaitable<SyncResult> DictionarySync::sync_pull() const {
  co_return co_await pull_cycle<DictEventResponse>(*this, kDictionary);
}

asio::awaitable<SyncResult> DictionarySync::push(std::vector<db::DictEventRequest> events) const {
  auto pushing = push_events<DictEventResponse>(speaking_for(account()), kDictionary, dict_push_request(events));
  co_return co_await std::move(pushing);
}

asio::awaitable<db::PushResult> DictionarySync::push_dictionary_events(std::vector<db::DictEventRequest> events) {
  auto pushing =
      push_events<DictEventResponse>(speaking_for(signed_out(*this)), kDictionary, dict_push_request(events));
  co_return as_push_result(co_await std::move(pushing));
}

asio::awaitable<SyncResult> DictionarySync::flush(std::string user_id, FlushAttempt attempt) const {
  // Every argument is named before the await (the g++ 12 rule; scripts/coawait-check.cpp): the default account
  // would otherwise be a temporary inside the co_await expression.
  std::optional<Account> any_account;
  auto flushing = detail::flush_outbox(*this, kDictionary.queue, std::move(user_id), attempt, any_account);
  co_return co_await std::move(flushing);
}

asio::awaitable<db::PushResult> DictionarySync::flush_dictionary(std::string user_id) {
  co_return as_push_result(co_await flush(std::move(user_id)));
}

asio::awaitable<void> dictionary_sync_pull_loop(DictionarySync sync, std::shared_ptr<const auth::TokenSource> tokens,
                                                std::shared_ptr<runtime::Clock> clock) {
  co_await pull_loop(std::move(sync), std::move(tokens), std::move(clock), kDictTarget,
                     "dictionary sync_pull failed: ");
}

// ------------------------------------------------------------------------------------------------- snippets

SyncResult apply_snippet_event(const db::Db& db, const SnippetEventResponse& event, std::string_view user_id,
                               auth::UtcTime now) {
  return db_result(db::upsert_snippet(db, snippet_row_of(event, user_id, now)));
}

asio::awaitable<SyncResult> SnippetSync::sync_pull() const {
  co_return co_await pull_cycle<SnippetEventResponse>(*this, kSnippets);
}

asio::awaitable<SyncResult> SnippetSync::push(std::vector<db::SnippetEventRequest> events) const {
  auto pushing = push_events<SnippetEventResponse>(speaking_for(account()), kSnippets, snippet_push_request(events));
  co_return co_await std::move(pushing);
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
  auto pushing =
      push_events<SnippetEventResponse>(speaking_for(signed_out(*this)), kSnippets, snippet_push_request(events));
  co_return as_push_result(co_await std::move(pushing));
}

asio::awaitable<SyncResult> SnippetSync::flush(std::string user_id, FlushAttempt attempt) const {
  // Every argument is named before the await (the g++ 12 rule; scripts/coawait-check.cpp): the default account
  // would otherwise be a temporary inside the co_await expression.
  std::optional<Account> any_account;
  auto flushing = detail::flush_outbox(*this, kSnippets.queue, std::move(user_id), attempt, any_account);
  co_return co_await std::move(flushing);
}

asio::awaitable<db::PushResult> SnippetSync::flush_snippets(std::string user_id) {
  co_return as_push_result(co_await flush(std::move(user_id)));
}

asio::awaitable<void> snippets_sync_pull_loop(SnippetSync sync, std::shared_ptr<const auth::TokenSource> tokens,
                                              std::shared_ptr<runtime::Clock> clock) {
  co_await pull_loop(std::move(sync), std::move(tokens), std::move(clock), kSnippetTarget,
                     "snippet sync_pull failed: ");
}

}  // namespace nuvek::sync
