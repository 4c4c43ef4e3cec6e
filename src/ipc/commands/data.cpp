#include "ipc/commands/commands.hpp"

#include "auth/session.hpp"
#include "db/collection.hpp"
#include "log/log.hpp"
#include "platform/random.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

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

// What a change of a collection works with: the store, the sync that sends the change on, the runtime whose
// blocking pool runs the statements (none: they run inline), the change's owner and its time.
template <class Sync>
struct ChangeScope {
  std::shared_ptr<Db> database;
  std::shared_ptr<Sync> sync;
  std::shared_ptr<runtime::Runtime> rt;
  std::string user;
  UtcTime now = UtcTime::now();
};

// The services in the order the commands declare them, which decides the reply when more than one is missing: an
// add names the session before the sync, an edit and a delete after it.
enum class SessionFirst : bool { No, Yes };

template <class Sync>
ChangeScope<Sync> gather_change(CommandContext& c, SessionFirst session_first) {
  ChangeScope<Sync> scope;
  scope.database = c.service<Db>("db");
  std::shared_ptr<auth::Session> session;
  if (session_first == SessionFirst::Yes) session = c.service<auth::Session>("session");
  scope.sync = c.service<Sync>("sync");
  if (session_first == SessionFirst::No) session = c.service<auth::Session>("session");
  scope.rt = c.app().try_state<runtime::Runtime>();
  scope.user = db::current_user_id_or_anonymous(*session);
  return scope;
}

// The events a change sends and what a failed send is logged with before its text.
template <class Event>
struct Outgoing {
  std::vector<Event> events;
  std::string what;
};

// "<command> sync push failed: ".
std::string push_failed_text(const CommandContext& c) { return fmt::format("{} sync push failed: ", c.command()); }

// The change's events reach the service: the user's outbox is flushed, or an anonymous change gets one push.
// Nothing to send sends nothing. A failure is logged with `what` before its text, under the collection's name
// ("nuvek_core::ipc::dictionary", "nuvek_core::ipc::snippets").
template <class Row, class Record, class Event, class Sync>
boost::asio::awaitable<void> send(const db::Collection<Row, Record, Event, Sync>& collection, Sync& sync,
                                  const std::string& user, Outgoing<Event>& out) {
  if (out.events.empty()) co_return;
  db::PushResult sent;
  if (user == db::kAnonymousUser) {
    sent = co_await (sync.*collection.push)(std::move(out.events));
  } else {
    sent = co_await (sync.*collection.flush)(user);
  }
  if (!sent) log::warn(fmt::format("nuvek_core::ipc::{}", collection.name), "{}{}", out.what, sent.error());
}

// Runs `work(connection)` and queues the events it leaves in `out`, in one transaction on the blocking pool, then
// sends them.
template <class Row, class Record, class Event, class Sync, class Work>
boost::asio::awaitable<ChangeResult> commit(const db::Collection<Row, Record, Event, Sync>& collection,
                                            const ChangeScope<Sync>& scope, Outgoing<Event>& out, Work& work) {
  auto store = [&collection, &scope, &out, &work] {
    return scope.database->with_transaction([&](sqlite3* conn) -> ChangeResult {
      if (auto r = work(conn, out); !r) return r;
      if (auto r = enqueue(conn, collection.name, scope.user, out.events, scope.now); !r)
        return std::unexpected(std::move(r.error()));
      return {};
    });
  };
  auto storing = runtime::on_blocking(scope.rt, std::move(store));
  if (auto r = co_await std::move(storing); !r) co_return r;
  auto sending = send(collection, *scope.sync, scope.user, out);
  co_await std::move(sending);
  co_return ChangeResult();
}

template <class Row, class Record, class Event, class Sync>
CommandResult list_rows(CommandContext& c, const db::Collection<Row, Record, Event, Sync>& collection) {
  auto database = c.service<Db>("db");
  auto session = c.service<auth::Session>("session");
  auto rows = collection.list(*database, db::current_user_id_or_anonymous(*session));
  if (!rows) return db_fail(rows.error());
  return array_json(collection.records(*rows));
}

// Stores the new row with its events and answers its record.
template <class Row, class Record, class Event, class Sync>
boost::asio::awaitable<CommandResult> add_row(CommandContext& c,
                                              const db::Collection<Row, Record, Event, Sync>& collection,
                                              const ChangeScope<Sync>& scope, const Row& row,
                                              std::vector<Event>& events) {
  auto insert = [&](sqlite3* conn, Outgoing<Event>&) -> ChangeResult {
    if (auto r = collection.upsert(conn, row); !r) return std::unexpected(std::move(r.error()));
    return {};
  };
  Outgoing<Event> out{std::move(events), push_failed_text(c)};
  auto committing = commit(collection, scope, out, insert);
  if (auto r = co_await std::move(committing); !r) co_return change_fail(r);
  co_return boundary::write(collection.record(row));
}

// The refusals of an edit: the user has no live row with the id, or it was gone when read again.
struct EditRefusals {
  std::string_view missing;
  std::string_view vanished;
};
constexpr EditRefusals kDictionaryEditRefusals{"entry not found after update", "entry not found after update"};
constexpr EditRefusals kSnippetEditRefusals{"snippet not found", "snippet vanished after update"};

// Edits the user's live row: `update(connection, before)` changes it and `describe(before, after, out)` leaves the
// events the change sends. The checks, the update and the events go together: a deleted or foreign row is never
// revived here or, through an event, on the other devices.
template <class Row, class Record, class Event, class Sync, class Update, class Describe>
boost::asio::awaitable<CommandResult> edit_row(CommandContext& c,
                                               const db::Collection<Row, Record, Event, Sync>& collection,
                                               const ChangeScope<Sync>& scope, const std::string& id,
                                               const EditRefusals& refusals, Update& update, Describe& describe) {
  auto edit = [&](sqlite3* conn, Outgoing<Event>& out) -> ChangeResult {
    auto before = collection.get(conn, scope.user, id);
    if (!before) return std::unexpected(std::move(before.error()));
    if (!*before || (*before)->deleted_at) return std::unexpected(std::string(refusals.missing));
    if (auto r = update(conn, **before); !r) return std::unexpected(std::move(r.error()));
    auto after = collection.get(conn, scope.user, id);
    if (!after) return std::unexpected(std::move(after.error()));
    if (!*after) return std::unexpected(std::string(refusals.vanished));
    describe(**before, **after, out);
    return {};
  };
  Outgoing<Event> out{{}, push_failed_text(c)};
  auto committing = commit(collection, scope, out, edit);
  if (auto r = co_await std::move(committing); !r) co_return change_fail(r);
  co_return Json(nullptr);
}

// Marks the user's row deleted; `events(connection)` gives what the service is sent.
template <class Row, class Record, class Event, class Sync, class Events>
boost::asio::awaitable<CommandResult> delete_row(CommandContext& c,
                                                 const db::Collection<Row, Record, Event, Sync>& collection,
                                                 const ChangeScope<Sync>& scope, const std::string& id,
                                                 Events& events) {
  auto remove = [&](sqlite3* conn, Outgoing<Event>& out) -> ChangeResult {
    auto sent = events(conn);
    if (!sent) return std::unexpected(std::move(sent.error()));
    out.events = std::move(*sent);
    if (auto r = collection.soft_delete(conn, scope.user, id, scope.now); !r)
      return std::unexpected(std::move(r.error()));
    return {};
  };
  Outgoing<Event> out{{}, push_failed_text(c)};
  auto committing = commit(collection, scope, out, remove);
  if (auto r = co_await std::move(committing); !r) co_return change_fail(r);
  co_return Json(nullptr);
}

// ----------------------------------------------------------------------------------------------- dictionary

void bind_dictionary_commands(CommandTable& table) {
  table.bind_sync("dictionary_list", [](CommandContext& c) { return list_rows(c, db::kDictionary); });

  table.bind_async("dictionary_add", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto text = c.arg<std::string>("text");
    auto replacement = c.optional_arg<std::string>("replacement");
    auto scope = gather_change<db::DictionarySync>(c, SessionFirst::Yes);
    db::DictionaryEntry row{platform::random_uuid_v4_or_abort(),
                            scope.user,
                            text,
                            replacement,
                            scope.now,
                            scope.now,
                            std::nullopt,
                            std::nullopt};
    std::vector<db::DictEventRequest> events{{"add", row.id, row.text, row.replacement, false, std::nullopt}};
    auto adding = add_row(c, db::kDictionary, scope, row, events);
    co_return co_await std::move(adding);
  });

  table.bind_async("dictionary_edit", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto text = c.arg<std::string>("text");
    auto replacement = c.optional_arg<std::string>("replacement");
    auto scope = gather_change<db::DictionarySync>(c, SessionFirst::No);
    auto update = [&](sqlite3* conn, const db::DictionaryEntry&) {
      return db::update_dictionary_text_and_replacement(conn, scope.user, id, text, replacement, scope.now);
    };
    auto describe = [](const db::DictionaryEntry&, const db::DictionaryEntry& e, Outgoing<db::DictEventRequest>& out) {
      out.events.push_back({"edit", e.id, e.text, e.replacement, false, std::nullopt});
    };
    auto editing = edit_row(c, db::kDictionary, scope, id, kDictionaryEditRefusals, update, describe);
    co_return co_await std::move(editing);
  });

  table.bind_async("dictionary_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto scope = gather_change<db::DictionarySync>(c, SessionFirst::No);
    // An id the user has no row for changes nothing here and is still sent: the entry may live on the service.
    auto events = [&](sqlite3*) -> std::expected<std::vector<db::DictEventRequest>, db::DbError> {
      return std::vector<db::DictEventRequest>{{"delete", id, std::nullopt, std::nullopt, false, std::nullopt}};
    };
    auto deleting = delete_row(c, db::kDictionary, scope, id, events);
    co_return co_await std::move(deleting);
  });
}

// ------------------------------------------------------------------------------------------------- snippets

void bind_snippet_commands(CommandTable& table) {
  table.bind_sync("snippets_list", [](CommandContext& c) { return list_rows(c, db::kSnippets); });

  table.bind_async("snippets_add", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto name = c.arg<std::string>("name");
    auto content = c.arg<std::string>("content");
    auto local_only = c.arg<bool>("localOnly");
    auto scope = gather_change<db::SnippetSync>(c, SessionFirst::Yes);
    db::Snippet row{platform::random_uuid_v4_or_abort(),
                    scope.user,
                    name,
                    content,
                    local_only,
                    scope.now,
                    scope.now,
                    std::nullopt,
                    std::nullopt};
    auto events = db::snippet_add_events(row);
    auto adding = add_row(c, db::kSnippets, scope, row, events);
    co_return co_await std::move(adding);
  });

  table.bind_async("snippets_edit", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto name = c.arg<std::string>("name");
    auto content = c.arg<std::string>("content");
    auto local_only = c.arg<bool>("localOnly");
    auto scope = gather_change<db::SnippetSync>(c, SessionFirst::No);
    // The fields and a changed local-only flag; a switch of the flag sends a delete or an add instead of an edit.
    auto update = [&](sqlite3* conn, const db::Snippet& before) {
      std::optional<bool> new_local = local_only != before.local_only ? std::optional<bool>(local_only) : std::nullopt;
      return db::update_snippet_fields(conn, scope.user, id, name, content, new_local, scope.now);
    };
    auto describe = [&](const db::Snippet& before, const db::Snippet& s, Outgoing<db::SnippetEventRequest>& out) {
      const bool was_local = before.local_only;
      if (!was_local && !local_only) {
        out.events.push_back({"edit", s.id, s.name, s.content});
      } else if (!was_local && local_only) {
        out.events = db::snippet_delete_events(id, false);
        out.what = "snippets_edit (synced\u2192local) sync delete failed: ";
      } else if (was_local && !local_only) {
        out.events = db::snippet_add_events(s);
        out.what = "snippets_edit (local\u2192synced) sync add failed: ";
      }
    };
    auto editing = edit_row(c, db::kSnippets, scope, id, kSnippetEditRefusals, update, describe);
    co_return co_await std::move(editing);
  });

  table.bind_async("snippets_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto local_only = c.arg<bool>("localOnly");
    auto scope = gather_change<db::SnippetSync>(c, SessionFirst::No);
    // The stored flag decides for a row the user has: the caller's may be stale. Only an unknown id falls back on
    // the caller's flag.
    auto events = [&](sqlite3* conn) -> std::expected<std::vector<db::SnippetEventRequest>, db::DbError> {
      auto stored = db::get_snippet(conn, scope.user, id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      return db::snippet_delete_events(id, *stored ? (*stored)->local_only : local_only);
    };
    auto deleting = delete_row(c, db::kSnippets, scope, id, events);
    co_return co_await std::move(deleting);
  });
}

}  // namespace

void bind_data_commands(CommandTable& table) {
  bind_transcription_commands(table);
  bind_dictionary_commands(table);
  bind_snippet_commands(table);
}

}  // namespace nuvek::ipc
