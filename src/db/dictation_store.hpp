// The dictation's view of the local data store: the database behind it, or everything in memory.
#pragma once

#include "db/db.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::db {

// ---------------------------------------------------------------------------------------------------------------
// The dictation's view of the store. Errors are the store's display text.

class DictationStore {
 public:
  virtual ~DictationStore() = default;
  // The user's live entries (not deleted), ordered by text without regard to case.
  virtual std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(
      std::string_view user_id) = 0;
  // The user's live snippets, ordered by name without regard to case.
  virtual std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) = 0;
  virtual std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) = 0;
};

// The database behind the dictation's view.
class SqliteDictationStore final : public DictationStore {
 public:
  explicit SqliteDictationStore(Db db) : db_(std::move(db)) {}
  std::expected<std::vector<DictionaryEntry>, std::string> list_dictionary_entries(std::string_view user_id) override;
  std::expected<std::vector<Snippet>, std::string> list_snippets(std::string_view user_id) override;
  std::expected<void, std::string> insert_transcription(const TranscriptionRow& row) override;
  const Db& db() const { return db_; }

 private:
  Db db_;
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
