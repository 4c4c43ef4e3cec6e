// The records the front-end receives from the local data store, each declared once next to its rows.
#pragma once

#include "boundary/declare.hpp"
#include "db/rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::db {

// ---------------------------------------------------------------------------------------------------------------
// The records the front-end receives. No 64-bit integers cross: latencies are clamped to 0 … 2147483647.

struct TranscriptionDto {
  // The field order is part of the contract with transcription_row_to_dto, which fills the record
  // by position. A field added or moved here needs the same change there, and an entry in the
  // declaration below.
  std::string id;
  std::string raw_text;
  std::string formatted_text;
  // Copied from the row separately from was_translated; the conversion does not check that the two
  // agree.
  std::optional<std::string> translated_text;
  std::string source_language;
  bool was_translated = false;
  std::string created_at;  // RFC 3339
  std::optional<double> recording_duration;
  std::optional<double> speech_duration;
  // None means the row holds no latency, which is different from 0; a negative latency also
  // arrives as 0.
  std::optional<int32_t> stt_latency_ms;
  std::optional<int32_t> format_latency_ms;
  std::optional<int32_t> translate_latency_ms;
  std::optional<std::string> backend;
  // Compares field by field, the durations as exact doubles, so two values that differ only by
  // rounding make the records unequal.
  bool operator==(const TranscriptionDto&) const = default;
};

struct DictionaryEntryDto {
  std::string id;
  std::string text;
  // None and an empty text are different values, and the conversion keeps them apart.
  std::optional<std::string> replacement;
  // Both times are RFC 3339 text made by format_rfc3339_utc, as in the transcription record.
  std::string created_at;
  std::string updated_at;
  bool operator==(const DictionaryEntryDto&) const = default;
};

struct SnippetDto {
  std::string id;
  std::string name;
  std::string content;
  // When set on the row, snippet_add_events gives no events, so an add has nothing to send; the
  // flag passed to snippet_delete_events does the same for a delete.
  bool local_only = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const SnippetDto&) const = default;
};

// The tag's type picks the overload for a record. Each field is listed by hand with its outward
// name, so a new member that is not added here is missing from the declaration, and renaming a C++
// member leaves the name in quotes as it was.
inline auto declaration(boundary::Tag<TranscriptionDto>) {
  using T = TranscriptionDto;
  return boundary::record(
      "TranscriptionDto", "nuvek_core::ipc::transcriptions",
      boundary::fields(
          boundary::field(&T::id, "id"), boundary::field(&T::raw_text, "raw_text"),
          boundary::field(&T::formatted_text, "formatted_text"),
          boundary::field(&T::translated_text, "translated_text"),
          boundary::field(&T::source_language, "source_language"),
          boundary::field(&T::was_translated, "was_translated"), boundary::field(&T::created_at, "created_at"),
          boundary::field(&T::recording_duration, "recording_duration"),
          boundary::field(&T::speech_duration, "speech_duration"),
          boundary::field(&T::stt_latency_ms, "stt_latency_ms"),
          boundary::field(&T::format_latency_ms, "format_latency_ms"),
          boundary::field(&T::translate_latency_ms, "translate_latency_ms"), boundary::field(&T::backend, "backend")),
      {.documentation = " Frontend-facing DTO.\n"
                        " The timestamp is an RFC 3339 string: the type-binding exporter has no description of\n"
                        " date-time values.\n"
                        "\n"
                        " The numeric fields are signed 32-bit integers: the exporter refuses to expose 64-bit\n"
                        " integers to the frontend, where they would lose precision. Millisecond latencies and\n"
                        " a limit of the 200 most recent rows fit easily in 32 bits; counts above two billion,\n"
                        " should a future heatmap need them, would move to a string carrier."});
}
// Its return type is deduced from the body, so the body has to stay in the header; inline lets
// several source files include it.
inline auto declaration(boundary::Tag<DictionaryEntryDto>) {
  using D = DictionaryEntryDto;
  return boundary::record(
      "DictionaryEntryDto", "nuvek_core::ipc::dictionary",
      boundary::fields(boundary::field(&D::id, "id"), boundary::field(&D::text, "text"),
                       boundary::field(&D::replacement, "replacement"), boundary::field(&D::created_at, "created_at"),
                       boundary::field(&D::updated_at, "updated_at")));
}
// local_only is declared along with the texts, so the flag is part of the record's description
// too.
inline auto declaration(boundary::Tag<SnippetDto>) {
  using S = SnippetDto;
  return boundary::record(
      "SnippetDto", "nuvek_core::ipc::snippets",
      boundary::fields(boundary::field(&S::id, "id"), boundary::field(&S::name, "name"),
                       boundary::field(&S::content, "content"), boundary::field(&S::local_only, "local_only"),
                       boundary::field(&S::created_at, "created_at"), boundary::field(&S::updated_at, "updated_at")));
}

// Narrows the latencies and formats the time; the other values are copied unchanged, and the row
// is left as it was.
TranscriptionDto transcription_row_to_dto(const TranscriptionRow& row);
// The results stand in the order of the rows, one for each, so any sorting or limit has to be
// applied to the rows beforehand.
std::vector<TranscriptionDto> transcription_rows_to_dtos(const std::vector<TranscriptionRow>& rows);
DictionaryEntryDto dictionary_row_to_dto(const DictionaryEntry& row);
std::vector<DictionaryEntryDto> dictionary_rows_to_dtos(const std::vector<DictionaryEntry>& rows);
// Local-only snippets are converted like the others, with the flag passed on; nothing is filtered
// here.
SnippetDto snippet_row_to_dto(const Snippet& row);
std::vector<SnippetDto> snippet_rows_to_dtos(const std::vector<Snippet>& rows);

}  // namespace nuvek::db
