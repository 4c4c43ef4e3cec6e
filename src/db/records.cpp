/*
 * Converts between the store's rows and the shapes other layers take. Rows become front-end
 * records with times as text and latencies narrowed to 32 bits, and events become compact JSON.
 * The SQLite store forwards to the free functions of the same names and turns their errors into
 * display text. Apart from that store and the session lookup, the functions work only on their
 * arguments.
 */
#include "db/db.hpp"
#include "db/events.hpp"
#include "db/dictation_store.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace nuvek::db {
namespace {

// The range is checked before the cast, which would otherwise give an unrelated number. -5 gives
// 0, 3000000000 gives 2147483647 and 250 stays 250; a missing latency stays missing instead of
// becoming 0.
std::optional<int32_t> clamp_latency(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  if (*ms < 0) return 0;
  if (*ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(*ms);
}

// Both types are deduced from the rows and the function pointer, so one template serves all three
// records. Order and length are kept, and no rows give an empty vector.
template <class Row, class Dto>
std::vector<Dto> map_all(const std::vector<Row>& rows, Dto (*one)(const Row&)) {
  std::vector<Dto> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(one(r));
  return out;
}

}  // namespace

// When account_email yields no address, the id falls back to kAnonymousUser, so the result always
// names some owner.
std::string current_user_id_or_anonymous(const auth::Session& session) {
  // The session keeps its address as `account_email` gives it; taken through it again, so that a record set
  // any other way names its account by the same rule.
  return auth::account_email(auth::session_snapshot(session).user.email).value_or(std::string(kAnonymousUser));
}

// The values are matched to the fields of TranscriptionDto by position. The three latencies share
// a type, so swapping two of them would still compile and show the wrong figures.
TranscriptionDto transcription_row_to_dto(const TranscriptionRow& row) {
  return TranscriptionDto{row.id,
                          row.raw_text,
                          row.formatted_text,
                          row.translated_text,
                          row.source_language,
                          row.was_translated,
                          auth::format_rfc3339_utc(row.created_at),
                          row.recording_duration,
                          row.speech_duration,
                          clamp_latency(row.stt_latency_ms),
                          clamp_latency(row.format_latency_ms),
                          clamp_latency(row.translate_latency_ms),
                          row.backend};
}

std::vector<TranscriptionDto> transcription_rows_to_dtos(const std::vector<TranscriptionRow>& rows) {
  return map_all(rows, &transcription_row_to_dto);
}

// The owner and the deletion mark are not carried over: a deleted row converts just like a live
// one, so filtering has to happen before this.
DictionaryEntryDto dictionary_row_to_dto(const DictionaryEntry& row) {
  return DictionaryEntryDto{row.id, row.text, row.replacement, auth::format_rfc3339_utc(row.created_at),
                            auth::format_rfc3339_utc(row.updated_at)};
}

std::vector<DictionaryEntryDto> dictionary_rows_to_dtos(const std::vector<DictionaryEntry>& rows) {
  return map_all(rows, &dictionary_row_to_dto);
}

SnippetDto snippet_row_to_dto(const Snippet& row) {
  return SnippetDto{row.id,
                    row.name,
                    row.content,
                    row.local_only,
                    auth::format_rfc3339_utc(row.created_at),
                    auth::format_rfc3339_utc(row.updated_at)};
}

std::vector<SnippetDto> snippet_rows_to_dtos(const std::vector<Snippet>& rows) {
  return map_all(rows, &snippet_row_to_dto);
}

// ordered_json keeps keys in the order they are assigned, so these statements set the wire order.
// A delete of "x" without optional texts gives {"op":"delete","id":"x","is_auto_learned":false}.
std::string event_body(const DictEventRequest& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["op"] = e.op;
  j["id"] = e.id;
  if (e.text) j["text"] = *e.text;
  if (e.replacement) j["replacement"] = *e.replacement;
  j["is_auto_learned"] = e.is_auto_learned;
  if (e.lang) j["lang"] = *e.lang;
  // An indent of -1 puts everything on one line, and false leaves non-ASCII text as UTF-8. With
  // the replace handler, invalid UTF-8 becomes U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_body(const SnippetEventRequest& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["op"] = e.op;
  j["id"] = e.id;
  if (e.name) j["name"] = *e.name;
  // A present but empty text is still written, as "", and so differs from an absent one.
  if (e.content) j["content"] = *e.content;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<SnippetEventRequest> snippet_add_events(const Snippet& row) {
  if (row.local_only) return {};
  return {SnippetEventRequest{"add", row.id, row.name, row.content}};
}

std::vector<SnippetEventRequest> snippet_delete_events(std::string_view id, bool local_only) {
  if (local_only) return {};
  // With no name and no content, event_body writes only "op" and "id".
  return {SnippetEventRequest{"delete", std::string(id), std::nullopt, std::nullopt}};
}

// The SQLite store behind the dictation's view; errors become their display text.
std::expected<std::vector<DictionaryEntry>, std::string> SqliteDictationStore::list_dictionary_entries(
    std::string_view user_id) {
  // The db:: qualifier is needed: inside the class the bare name finds this one-argument method
  // first and hides the free function.
  auto rows = db::list_dictionary_entries(db_, user_id);
  if (!rows) return std::unexpected(rows.error().display());
  // Moves the vector out of the local result, so the entries are not copied.
  return std::move(*rows);
}

std::expected<std::vector<Snippet>, std::string> SqliteDictationStore::list_snippets(std::string_view user_id) {
  auto rows = db::list_snippets(db_, user_id);
  if (!rows) return std::unexpected(rows.error().display());
  return std::move(*rows);
}

std::expected<void, std::string> SqliteDictationStore::insert_transcription(const TranscriptionRow& row) {
  auto r = db::insert_transcription(db_, row);
  if (!r) return std::unexpected(r.error().display());
  return {};
}

}  // namespace nuvek::db
