#include "ipc/commands/commands.hpp"

#include "auth/session.hpp"
#include "db/db.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <limits>

// The dictionary, snippet and transcription commands. Every change lands in the local database first; the
// dictionary and snippet changes are then pushed to the service's event logs, and a failed push is only logged:
// the local change stands and the command still succeeds.
namespace nuvek::ipc {
namespace {

using db::Db;
using db::UtcTime;

constexpr std::string_view kDictionaryTarget = "nuvek_core::ipc::dictionary";
constexpr std::string_view kSnippetsTarget = "nuvek_core::ipc::snippets";

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json to_json(const db::TranscriptionDto& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["raw_text"] = d.raw_text;
  j["formatted_text"] = d.formatted_text;
  j["translated_text"] = or_null(d.translated_text);
  j["source_language"] = d.source_language;
  j["was_translated"] = d.was_translated;
  j["created_at"] = d.created_at;
  j["recording_duration"] = or_null(d.recording_duration);
  j["speech_duration"] = or_null(d.speech_duration);
  j["stt_latency_ms"] = or_null(d.stt_latency_ms);
  j["format_latency_ms"] = or_null(d.format_latency_ms);
  j["translate_latency_ms"] = or_null(d.translate_latency_ms);
  j["backend"] = or_null(d.backend);
  return j;
}

Json to_json(const db::DictionaryEntryDto& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["text"] = d.text;
  j["replacement"] = or_null(d.replacement);
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  return j;
}

Json to_json(const db::SnippetDto& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["content"] = d.content;
  j["local_only"] = d.local_only;
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  return j;
}

template <class Dto>
Json array_json(const std::vector<Dto>& dtos) {
  Json out = Json::array();
  for (const auto& d : dtos) out.push_back(to_json(d));
  return out;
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
    if (auto r = db::delete_transcription(*database, id); !r) return db_fail(r.error());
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

    const UtcTime now = UtcTime::now();
    db::DictionaryEntry row{db::new_uuid_v4(), db::current_user_id_or_anonymous(*session),
                            text,              replacement,
                            now,               now,
                            std::nullopt,      std::nullopt};
    if (auto r = db::upsert_dictionary_entry(*database, row); !r) co_return db_fail(r.error());

    std::vector<db::DictEventRequest> events{{"add", row.id, row.text, row.replacement, false, std::nullopt}};
    auto pushed = co_await sync->push_dictionary_events(std::move(events));
    if (!pushed) log::warn(kDictionaryTarget, "dictionary_add sync push failed: {}", pushed.error());
    co_return to_json(db::dictionary_row_to_dto(row));
  });

  table.bind_async("dictionary_edit", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto text = c.arg<std::string>("text");
    auto replacement = c.optional_arg<std::string>("replacement");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::DictionarySync>("sync");

    const UtcTime now = UtcTime::now();
    // Both fields in one transaction, so a failure never leaves half an edit behind.
    if (auto r = db::update_dictionary_text_and_replacement(*database, id, text, replacement, now); !r)
      co_return db_fail(r.error());
    auto entry = db::get_dictionary_entry(*database, id);
    if (!entry) co_return db_fail(entry.error());
    if (!*entry) co_return fail("entry not found after update");

    const db::DictionaryEntry& e = **entry;
    std::vector<db::DictEventRequest> events{{"edit", e.id, e.text, e.replacement, false, std::nullopt}};
    auto pushed = co_await sync->push_dictionary_events(std::move(events));
    if (!pushed) log::warn(kDictionaryTarget, "dictionary_edit sync push failed: {}", pushed.error());
    co_return Json(nullptr);
  });

  table.bind_async("dictionary_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::DictionarySync>("sync");

    if (auto r = db::soft_delete_dictionary_entry(*database, id, UtcTime::now()); !r) co_return db_fail(r.error());
    std::vector<db::DictEventRequest> events{{"delete", id, std::nullopt, std::nullopt, false, std::nullopt}};
    auto pushed = co_await sync->push_dictionary_events(std::move(events));
    if (!pushed) log::warn(kDictionaryTarget, "dictionary_delete sync push failed: {}", pushed.error());
    co_return Json(nullptr);
  });
}

// ------------------------------------------------------------------------------------------------- snippets

// Sends the events, when there are any; a failure is logged with `what` before the error text.
boost::asio::awaitable<void> push_snippets(db::SnippetSync& sync, std::vector<db::SnippetEventRequest> events,
                                           std::string_view what) {
  if (events.empty()) co_return;
  auto pushed = co_await sync.push_snippet_events(std::move(events));
  if (!pushed) log::warn(kSnippetsTarget, "{}{}", what, pushed.error());
}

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

    const UtcTime now = UtcTime::now();
    db::Snippet row{db::new_uuid_v4(), db::current_user_id_or_anonymous(*session),
                    name,              content,
                    local_only,        now,
                    now,               std::nullopt,
                    std::nullopt};
    if (auto r = db::upsert_snippet(*database, row); !r) co_return db_fail(r.error());
    co_await push_snippets(*sync, db::snippet_add_events(row), "snippets_add sync push failed: ");
    co_return to_json(db::snippet_row_to_dto(row));
  });

  table.bind_async("snippets_edit", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto name = c.arg<std::string>("name");
    auto content = c.arg<std::string>("content");
    auto local_only = c.arg<bool>("localOnly");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::SnippetSync>("sync");

    auto before = db::get_snippet(*database, id);
    if (!before) co_return db_fail(before.error());
    if (!*before) co_return fail("snippet not found");
    const bool was_local = (*before)->local_only;

    const UtcTime now = UtcTime::now();
    // Name, content and a changed local-only flag in one transaction: all of them or none.
    std::optional<bool> new_local = local_only != was_local ? std::optional<bool>(local_only) : std::nullopt;
    if (auto r = db::update_snippet_fields(*database, id, name, content, new_local, now); !r)
      co_return db_fail(r.error());
    auto after = db::get_snippet(*database, id);
    if (!after) co_return db_fail(after.error());
    if (!*after) co_return fail("snippet vanished after update");
    const db::Snippet& s = **after;

    if (!was_local && !local_only) {
      std::vector<db::SnippetEventRequest> events;
      if (!s.local_only) events.push_back({"edit", s.id, s.name, s.content});
      co_await push_snippets(*sync, std::move(events), "snippets_edit sync push failed: ");
    } else if (!was_local && local_only) {
      co_await push_snippets(*sync, db::snippet_delete_events(id, false),
                             "snippets_edit (synced\u2192local) sync delete failed: ");
    } else if (was_local && !local_only) {
      co_await push_snippets(*sync, db::snippet_add_events(s), "snippets_edit (local\u2192synced) sync add failed: ");
    }
    co_return Json(nullptr);
  });

  table.bind_async("snippets_delete", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto id = c.arg<std::string>("id");
    auto local_only = c.arg<bool>("localOnly");
    auto database = c.service<Db>("db");
    auto sync = c.service<db::SnippetSync>("sync");

    if (auto r = db::soft_delete_snippet(*database, id, UtcTime::now()); !r) co_return db_fail(r.error());
    co_await push_snippets(*sync, db::snippet_delete_events(id, local_only), "snippets_delete sync push failed: ");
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
