// The rows of the dictation data as the local data store reads and writes them.
#pragma once

#include "auth/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::db {

using auth::UtcTime;

// ---------------------------------------------------------------------------------------------------------------
// Rows of the dictation data. A row's user id is the owner's e-mail address, or "anonymous" (see
// `current_user_id_or_anonymous`); timestamps are UTC and stored as RFC 3339 text.

struct DictionaryEntry {
  std::string id;
  std::optional<std::string> user_id;
  std::string text;
  std::optional<std::string> replacement;
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<UtcTime> deleted_at;  // set: a tombstone
  std::optional<int64_t> event_id;    // the service event that wrote the row
  bool operator==(const DictionaryEntry&) const = default;
};
using DictionaryEntryRow = DictionaryEntry;

struct Snippet {
  std::string id;
  std::optional<std::string> user_id;
  std::string name;         // the trigger
  std::string content;      // the expansion
  bool local_only = false;  // never sent to the service
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<UtcTime> deleted_at;
  std::optional<int64_t> event_id;
  bool operator==(const Snippet&) const = default;
};
using SnippetRow = Snippet;

// One row of the transcriptions table (14 columns).
struct TranscriptionRow {
  std::string id;
  std::optional<std::string> user_id;
  std::string raw_text;
  std::string formatted_text;
  std::optional<std::string> translated_text;
  std::string source_language = "auto";
  bool was_translated = false;
  UtcTime created_at;
  std::optional<double> recording_duration;  // seconds
  std::optional<double> speech_duration;     // seconds
  std::optional<int64_t> stt_latency_ms;
  std::optional<int64_t> format_latency_ms;
  std::optional<int64_t> translate_latency_ms;
  std::optional<std::string> backend;  // label of the recogniser
  bool operator==(const TranscriptionRow&) const = default;
};

// The owner of the rows read and written for this session: its e-mail address as `auth::account_email` gives it
// (case-folded; an empty or blank one is none), whether or not the session is still valid, otherwise
// "anonymous". Every place that names the user's rows takes it from here.
std::string current_user_id_or_anonymous(const auth::Session& session);
inline constexpr std::string_view kAnonymousUser = "anonymous";

}  // namespace nuvek::db
