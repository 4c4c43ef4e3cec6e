#include "ipc/commands/commands.hpp"

#include "auth/session.hpp"
#include "db/db.hpp"
#include "db/events.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <limits>
#include <variant>

// The dictionary, snippet and transcription commands. Every statement addresses the current user's rows only.
// A dictionary or snippet change of a signed-in user is stored together with its event in the outbox, in one
// transaction, and the outbox is then flushed; a failed flush is only logged: the change is queued, not dropped,
// and the command still succeeds. A change of "anonymous" belongs to no account: it gets one push attempt.
// The statements run on the blocking pool, not on the runtime's workers (a locked file waits up to 5 s).
namespace nuvek::ipc {
namespace {

using db::Db;
using db::UtcTime;

constexpr std::string_view kDictionaryTarget = "nuvek_core::ipc::dictionary";
constexpr std::string_view kSnippetsTarget = "nuvek_core::ipc::snippets";

template <class Dto>
Json array_json(const std::vector<Dto>& dtos) {
  return boundary::write(dtos);
}

CommandResult db_fail(const db::DbError& e) { return fail(e.display()); }

// The earliest instant a four-digit RFC 3339 year can write: 0000-01-01T00:00:00Z.
constexpr int64_t kEarliestSeconds = -62'167'219'200;

// ------------------------------------------------------------------------------------------- transcriptions

void bind_transcription_commands(CommandTable& table) {
  table.bind_sync("transcriptions_list", [](CommandContext& c) -> CommandResult {
    auto limit = c.arg<int32_t>("limit");
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto user = db::current_user_id_or_anonymous(*session);
    auto rows = db::list_transcriptions(*database, user, std::max<int64_t>(limit, 0));
    if (!rows) return db_fail(rows.error());
    return array_json(db::transcription_rows_to_dtos(*rows));
  });

  table.bind_sync("transcriptions_delete_by_id", [](CommandContext& c) -> CommandResult {
    auto id = c.arg<std::string>("id");
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto user = db::current_user_id_or_anonymous(*session);
    // Another user's id deletes nothing and still replies null.
    if (auto r = db::delete_transcription(*database, user, id); !r) return db_fail(r.error());
    return Json(nullptr);
  });

  table.bind_sync("transcriptions_delete_older_than_days", [](CommandContext& c) -> CommandResult {
    auto days = c.arg<int32_t>("days");
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto user = db::current_user_id_or_anonymous(*session);
    UtcTime cutoff = UtcTime::now();
    // At most 2^31 days back: far beyond any stored row, and kept to a year the stored texts can express.
    cutoff.seconds = std::max(cutoff.seconds - int64_t{std::max(days, 0)} * 86'400, kEarliestSeconds);
    auto deleted = db::delete_transcriptions_before(*database, user, cutoff);
    if (!deleted) return db_fail(deleted.error());
    return Json(std::min<uint64_t>(*deleted, std::numeric_limits<uint32_t>::max()));
  });
}

// ------------------------------------------------------------------------------------------------ changes

// Runs `f` on the runtime's blocking pool (inline when the app has no runtime) and gives its result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking(std::shared_ptr<runtime::Runtime> rt, F f) {
  if (!rt) co_return f();
  co_return co_await rt->spawn_blocking(std::move(f));
}

// Why a change was not stored: a statement's failure, or the command's own refusal text.
using ChangeResult = std::expected<void, std::variant<db::DbError, std::string>>;

CommandResult change_fail(const ChangeResult& r) {
  if (const auto* e = std::get_if<db::DbError>(&r.error())) return db_fail(*e);
  return fail(std::get<std::string>(r.error()));
}

// Queues the events of a signed-in user inside the change's transaction; "anonymous" queues nothing.
template <class Event>
std::expected<void, db::DbError> enqueue(sqlite3* conn, std::string_view collection, const std::string& user,
                                         const std::vector<Event>& events, UtcTime now) {
  if (user == db::kAnonymousUser) return {};
  for (const auto& e : events) {
    if (auto r = db::enqueue_outbox(conn, collection, user, db::event_body(e), now); !r) return r;
  }
  return {};
}

// The change's events reach the service: the user's outbox is flushed, or an anonymous change gets one push.
// Nothing to send sends nothing. A failure is logged with `what` before its text.
boost::asio::awaitable<void> send_dictionary(db::DictionarySync& sync, const std::string& user,
                                             std::vector<db::DictEventRequest> events, std::string_view what) {
  if (events.empty()) co_return;
  db::PushResult sent;
  if (user == db::kAnonymousUser) {
    sent = co_await sync.push_dictionary_events(std::move(events));
  } else {
    sent = co_await sync.flush_dictionary(user);
  }
  if (!sent) log::warn(kDictionaryTarget, "{}{}", what, sent.error());
}

boost::asio::awaitable<void> send_snippets(db::SnippetSync& sync, const std::string& user,
                                           std::vector<db::SnippetEventRequest> events, std::string_view what) {
  if (events.empty()) co_return;
  db::PushResult sent;
  if (user == db::kAnonymousUser) {
    sent = co_await sync.push_snippet_events(std::move(events));
  } else {
    sent = co_await sync.flush_snippets(user);
  }
  if (!sent) log::warn(kSnippetsTarget, "{}{}", what, sent.error());
}

// ----------------------------------------------------------------------------------------------- dictionary

void bind_dictionary_commands(CommandTable& table) {
  table.bind_sync("dictionary_list", [](CommandContext& c) -> CommandResult {
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto rows = db::list_dictionary_entries(*database, db::current_user_id_or_anonymous(*session));
    if (!rows) return db_fail(rows.error());
    return array_json(db::dictionary_rows_to_dtos(*rows));
  });

  table.bind_async("dictionary_add", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto text = c.arg<std::string>("text");
    auto replacement = c.optional_arg<std::string>("replacement");
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto sync = c.service<db::DictionarySync>("sync");
    auto rt = c.app().try_state<runtime::Runtime>();

    const UtcTime now = UtcTime::now();
    const std::string user = db::current_user_id_or_anonymous(*session);
    db::DictionaryEntry row{db::new_uuid_v4(), user,         text, replacement, now, now,
                            std::nullopt,      std::nullopt};
    std::vector<db::DictEventRequest> events{{"add", row.id, row.text, row.replacement, false, std::nullopt}};
    auto store = [database, &row, &events, &user, now] {
      return database->with_transaction([&](sqlite3* conn) -> std::expected<void, db::DbError> {
        if (auto r = db::upsert_dictionary_entry(conn, row); !r) return r;
        return enqueue(conn, db::kDictionaryCollection, user, events, now);
      });
    };
    if (auto r = co_await on_blocking(rt, std::move(store)); !r) co_return db_fail(r.error());
    co_await send_dictionary(*sync, user, std::move(events), "dictionary_add sync push failed: ");
    co_return boundary::write(db::dictionary_row_to_dto(row));
  });

  table.bind_async("dictionary_edit", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto text = c.arg<std::string>("text");
    auto replacement = c.optional_arg<std::string>("replacement");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::DictionarySync>("sync");
    auto session = c.service<auth::Session>("session");
    auto rt = c.app().try_state<runtime::Runtime>();

    const UtcTime now = UtcTime::now();
    const std::string user = db::current_user_id_or_anonymous(*session);
    std::vector<db::DictEventRequest> events;
    // The user's live row, both fields and the event together: a deleted or foreign entry is never revived here
    // or, through an "edit" event, on the other devices.
    auto store = [database, &id, &text, &replacement, &events, &user, now] {
      return database->with_transaction([&](sqlite3* conn) -> ChangeResult {
        auto before = db::get_dictionary_entry(conn, user, id);
        if (!before) return std::unexpected(std::move(before.error()));
        if (!*before || (*before)->deleted_at) return std::unexpected(std::string("entry not found after update"));
        if (auto r = db::update_dictionary_text_and_replacement(conn, user, id, text, replacement, now); !r)
          return std::unexpected(std::move(r.error()));
        auto after = db::get_dictionary_entry(conn, user, id);
        if (!after) return std::unexpected(std::move(after.error()));
        if (!*after) return std::unexpected(std::string("entry not found after update"));
        const db::DictionaryEntry& e = **after;
        events.push_back({"edit", e.id, e.text, e.replacement, false, std::nullopt});
        if (auto r = enqueue(conn, db::kDictionaryCollection, user, events, now); !r)
          return std::unexpected(std::move(r.error()));
        return {};
      });
    };
    if (auto r = co_await on_blocking(rt, std::move(store)); !r) co_return change_fail(r);
    co_await send_dictionary(*sync, user, std::move(events), "dictionary_edit sync push failed: ");
    co_return Json(nullptr);
  });

  table.bind_async("dictionary_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::DictionarySync>("sync");
    auto session = c.service<auth::Session>("session");
    auto rt = c.app().try_state<runtime::Runtime>();

    const UtcTime now = UtcTime::now();
    const std::string user = db::current_user_id_or_anonymous(*session);
    // An id the user has no row for changes nothing here and is still sent: the entry may live on the service.
    std::vector<db::DictEventRequest> events{{"delete", id, std::nullopt, std::nullopt, false, std::nullopt}};
    auto store = [database, &id, &events, &user, now] {
      return database->with_transaction([&](sqlite3* conn) -> std::expected<void, db::DbError> {
        if (auto r = db::soft_delete_dictionary_entry(conn, user, id, now); !r) return r;
        return enqueue(conn, db::kDictionaryCollection, user, events, now);
      });
    };
    if (auto r = co_await on_blocking(rt, std::move(store)); !r) co_return db_fail(r.error());
    co_await send_dictionary(*sync, user, std::move(events), "dictionary_delete sync push failed: ");
    co_return Json(nullptr);
  });
}

// ------------------------------------------------------------------------------------------------- snippets

void bind_snippet_commands(CommandTable& table) {
  table.bind_sync("snippets_list", [](CommandContext& c) -> CommandResult {
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto rows = db::list_snippets(*database, db::current_user_id_or_anonymous(*session));
    if (!rows) return db_fail(rows.error());
    return array_json(db::snippet_rows_to_dtos(*rows));
  });

  table.bind_async("snippets_add", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto name = c.arg<std::string>("name");
    auto content = c.arg<std::string>("content");
    auto local_only = c.arg<bool>("localOnly");
    auto database = c.service<Db>("db");
    auto session = c.service<auth::Session>("session");
    auto sync = c.service<db::SnippetSync>("sync");
    auto rt = c.app().try_state<runtime::Runtime>();

    const UtcTime now = UtcTime::now();
    const std::string user = db::current_user_id_or_anonymous(*session);
    db::Snippet row{db::new_uuid_v4(), user, name, content, local_only, now, now, std::nullopt, std::nullopt};
    auto events = db::snippet_add_events(row);
    auto store = [database, &row, &events, &user, now] {
      return database->with_transaction([&](sqlite3* conn) -> std::expected<void, db::DbError> {
        if (auto r = db::upsert_snippet(conn, row); !r) return r;
        return enqueue(conn, db::kSnippetsCollection, user, events, now);
      });
    };
    if (auto r = co_await on_blocking(rt, std::move(store)); !r) co_return db_fail(r.error());
    co_await send_snippets(*sync, user, std::move(events), "snippets_add sync push failed: ");
    co_return boundary::write(db::snippet_row_to_dto(row));
  });

  table.bind_async("snippets_edit", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto name = c.arg<std::string>("name");
    auto content = c.arg<std::string>("content");
    auto local_only = c.arg<bool>("localOnly");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::SnippetSync>("sync");
    auto session = c.service<auth::Session>("session");
    auto rt = c.app().try_state<runtime::Runtime>();

    const UtcTime now = UtcTime::now();
    const std::string user = db::current_user_id_or_anonymous(*session);
    std::vector<db::SnippetEventRequest> events;
    std::string what;
    // The user's live row, the fields, a changed local-only flag and the events together: all of them or none.
    auto store = [database, &id, &name, &content, local_only, &events, &what, &user, now] {
      return database->with_transaction([&](sqlite3* conn) -> ChangeResult {
        auto before = db::get_snippet(conn, user, id);
        if (!before) return std::unexpected(std::move(before.error()));
        if (!*before || (*before)->deleted_at) return std::unexpected(std::string("snippet not found"));
        const bool was_local = (*before)->local_only;
        std::optional<bool> new_local = local_only != was_local ? std::optional<bool>(local_only) : std::nullopt;
        if (auto r = db::update_snippet_fields(conn, user, id, name, content, new_local, now); !r)
          return std::unexpected(std::move(r.error()));
        auto after = db::get_snippet(conn, user, id);
        if (!after) return std::unexpected(std::move(after.error()));
        if (!*after) return std::unexpected(std::string("snippet vanished after update"));
        const db::Snippet& s = **after;
        if (!was_local && !local_only) {
          events.push_back({"edit", s.id, s.name, s.content});
          what = "snippets_edit sync push failed: ";
        } else if (!was_local && local_only) {
          events = db::snippet_delete_events(id, false);
          what = "snippets_edit (synced\u2192local) sync delete failed: ";
        } else if (was_local && !local_only) {
          events = db::snippet_add_events(s);
          what = "snippets_edit (local\u2192synced) sync add failed: ";
        }
        if (auto r = enqueue(conn, db::kSnippetsCollection, user, events, now); !r)
          return std::unexpected(std::move(r.error()));
        return {};
      });
    };
    if (auto r = co_await on_blocking(rt, std::move(store)); !r) co_return change_fail(r);
    co_await send_snippets(*sync, user, std::move(events), what);
    co_return Json(nullptr);
  });

  table.bind_async("snippets_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto local_only = c.arg<bool>("localOnly");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::SnippetSync>("sync");
    auto session = c.service<auth::Session>("session");
    auto rt = c.app().try_state<runtime::Runtime>();

    const UtcTime now = UtcTime::now();
    const std::string user = db::current_user_id_or_anonymous(*session);
    std::vector<db::SnippetEventRequest> events;
    // The stored flag decides for a row the user has: the caller's may be stale. Only an unknown id falls back on
    // the caller's flag.
    auto store = [database, &id, local_only, &events, &user, now] {
      return database->with_transaction([&](sqlite3* conn) -> std::expected<void, db::DbError> {
        auto stored = db::get_snippet(conn, user, id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        events = db::snippet_delete_events(id, *stored ? (*stored)->local_only : local_only);
        if (auto r = db::soft_delete_snippet(conn, user, id, now); !r) return r;
        return enqueue(conn, db::kSnippetsCollection, user, events, now);
      });
    };
    if (auto r = co_await on_blocking(rt, std::move(store)); !r) co_return db_fail(r.error());
    co_await send_snippets(*sync, user, std::move(events), "snippets_delete sync push failed: ");
    co_return Json(nullptr);
  });
}

}  // namespace

void bind_data_commands(CommandTable& table) {
  bind_transcription_commands(table);
  bind_dictionary_commands(table);
  bind_snippet_commands(table);
}

}  // namespace nuvek::ipc
