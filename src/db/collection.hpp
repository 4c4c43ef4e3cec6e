// The dictionary and the snippets as a local change sees them: the collection's name in the outbox, the statements
// over its rows, the record the front-end receives and the sync that sends a change on. The commands that list,
// add, edit and delete are written once over this descriptor and serve both collections.
#pragma once

#include "db/db.hpp"
#include "db/events.hpp"
#include "db/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::db {

template <class Row, class Record, class Event, class Sync>
struct Collection {
  std::string_view name;  // the outbox's collection
  std::expected<std::vector<Row>, DbError> (*list)(const Db&, std::string_view user_id);
  // The statements a change composes inside its transaction.
  std::expected<std::optional<Row>, DbError> (*get)(sqlite3*, std::string_view user_id, std::string_view id);
  std::expected<void, DbError> (*upsert)(sqlite3*, const Row&);
  std::expected<void, DbError> (*soft_delete)(sqlite3*, std::string_view user_id, std::string_view id, UtcTime now);
  Record (*record)(const Row&);
  std::vector<Record> (*records)(const std::vector<Row>&);
  // One push attempt (a change of "anonymous"), and the flush of a signed-in user's outbox.
  boost::asio::awaitable<PushResult> (Sync::*push)(std::vector<Event>);
  boost::asio::awaitable<PushResult> (Sync::*flush)(std::string user_id);
};

inline constexpr Collection<DictionaryEntry, DictionaryEntryDto, DictEventRequest, DictionarySync> kDictionary{
    kDictionaryCollection,
    list_dictionary_entries,
    get_dictionary_entry,
    upsert_dictionary_entry,
    soft_delete_dictionary_entry,
    dictionary_row_to_dto,
    dictionary_rows_to_dtos,
    &DictionarySync::push_dictionary_events,
    &DictionarySync::flush_dictionary};

inline constexpr Collection<Snippet, SnippetDto, SnippetEventRequest, SnippetSync> kSnippets{
    kSnippetsCollection,         list_snippets,      get_snippet,          upsert_snippet,
    soft_delete_snippet,         snippet_row_to_dto, snippet_rows_to_dtos, &SnippetSync::push_snippet_events,
    &SnippetSync::flush_snippets};

}  // namespace nuvek::db
