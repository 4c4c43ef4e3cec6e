// What a dictation reads from and writes to the local data store: the user's dictionary entries and snippets,
// and one transcription row per delivered dictation. The SQLite database implements `DictationStore`; the
// in-memory store serves tests and a run without a database file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::db {

struct DictionaryEntry {
  std::string id;
  std::string user_id;
  std::string text;
  std::optional<std::string> replacement;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> event_id;
};

struct Snippet {
  std::string id;
  std::string user_id;
  std::string name;
  std::string content;
  bool local_only = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> event_id;
};

// One row of the transcriptions table (14 columns).
struct TranscriptionRow {
  std::string id;
  std::string user_id;
  std::string raw_text;
  std::string formatted_text;
  std::optional<std::string> translated_text;
  std::string source_language;
  bool was_translated = false;
  std::chrono::system_clock::time_point created_at;  // stored as RFC 3339 text
  std::optional<double> recording_duration;          // seconds
  std::optional<double> speech_duration;             // seconds
  std::optional<uint64_t> stt_latency_ms;
  std::optional<uint64_t> format_latency_ms;
  std::optional<uint64_t> translate_latency_ms;
  std::string backend;
  bool operator==(const TranscriptionRow&) const = default;
};

// Errors are the store's display text.
class DictationStore {
 public:
  virtual ~DictationStore() = default;
  // The user's live entries (not deleted), ordered by text without regard to case.
  virtual std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(std::string_view user_id) = 0;
  // The user's live snippets, ordered by name without regard to case.
  virtual std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) = 0;
  virtual std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) = 0;
};

// Everything in memory behind one mutex; failures can be switched on for tests.
class InMemoryDictationStore final : public DictationStore {
 public:
  std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(std::string_view user_id) override;
  std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) override;
  std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) override;

  void add_dictionary_entry(DictionaryEntry entry);
  void add_snippet(Snippet snippet);
  std::vector<TranscriptionRow> transcriptions() const;
  // Each non-empty text makes the matching operation fail with it.
  void fail_reads(std::optional<std::string> error);
  void fail_inserts(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<DictionaryEntry> entries_;
  std::vector<Snippet> snippets_;
  std::vector<TranscriptionRow> rows_;
  std::optional<std::string> read_error_;
  std::optional<std::string> insert_error_;
};

}  // namespace nuvek::db
