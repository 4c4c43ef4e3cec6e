/*
 * Holds dictionary entries, snippets and transcriptions in plain vectors, with one mutex taken for
 * the whole of every operation. Reads look at the switched-on error first, then copy the user's
 * undeleted items out and sort the copy, so the stored order stays the order of adding. Inserts
 * have an error of their own, so reads can fail while inserts still work, and the reverse. Callers
 * get copies, which later changes to the store don't touch.
 */
#include "db/db.hpp"
#include "db/dictation_store.hpp"
#include "strings/ascii.hpp"

#include <algorithm>

namespace nuvek::db {
std::expected<std::vector<DictionaryEntry>, std::string> InMemoryDictationStore::list_dictionary_entries(
    std::string_view user_id) {
  std::lock_guard lock(mutex_);
  if (read_error_) return std::unexpected(*read_error_);
  std::vector<DictionaryEntry> out;
  for (const auto& e : entries_)
    if (e.user_id == user_id && !e.deleted_at) out.push_back(e);
  // Stable, so texts that compare equal keep the order they were added in: "b", "A", "a" comes out
  // as "A", "a", "b".
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return strings::ascii_iless(a.text, b.text); });
  return out;
}

std::expected<std::vector<Snippet>, std::string> InMemoryDictationStore::list_snippets(std::string_view user_id) {
  std::lock_guard lock(mutex_);
  if (read_error_) return std::unexpected(*read_error_);
  std::vector<Snippet> out;
  for (const auto& s : snippets_)
    if (s.user_id == user_id && !s.deleted_at) out.push_back(s);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return strings::ascii_iless(a.name, b.name); });
  return out;
}

std::expected<void, std::string> InMemoryDictationStore::insert_transcription(const TranscriptionRow& row) {
  std::lock_guard lock(mutex_);
  // Checked before the row is stored, so a failed insert leaves nothing behind in
  // transcriptions().
  if (insert_error_) return std::unexpected(*insert_error_);
  rows_.push_back(row);
  return {};
}

void InMemoryDictationStore::add_dictionary_entry(DictionaryEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}
void InMemoryDictationStore::add_snippet(Snippet snippet) {
  std::lock_guard lock(mutex_);
  snippets_.push_back(std::move(snippet));
}
std::vector<TranscriptionRow> InMemoryDictationStore::transcriptions() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so no concurrent insert can change the vector
  // halfway through.
  return rows_;
}
// The error stays on for both list operations until it is replaced; std::nullopt lets them succeed
// again.
void InMemoryDictationStore::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}
void InMemoryDictationStore::fail_inserts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  insert_error_ = std::move(error);
}

}  // namespace nuvek::db
