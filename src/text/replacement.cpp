#include "text/replacement_internal.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

#include "strings/ascii.hpp"
#include "strings/utf8.hpp"
#include "text/filler_cleaner_internal.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {

namespace {

std::size_t code_points(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    uni::next_code_point(s, i);
    ++n;
  }
  return n;
}

class PatternCache {
 public:
  std::shared_ptr<const Regex> get(const std::string& pattern) {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = map_.find(pattern); it != map_.end()) return it->second;
    }
    // Compile outside the lock; two threads racing on one new pattern both compile, one result is kept.
    std::shared_ptr<const Regex> compiled;
    if (auto re = Regex::compile(pattern)) compiled = std::make_shared<const Regex>(std::move(*re));
    std::lock_guard lock(mutex_);
    // A bound keeps a stream of changing dictionaries from growing the cache without end.
    if (map_.size() >= kCapacity) map_.clear();
    return map_.try_emplace(pattern, std::move(compiled)).first->second;
  }

 private:
  static constexpr std::size_t kCapacity = 16384;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Regex>> map_;
};

PatternCache& pattern_cache() {
  static PatternCache cache;
  return cache;
}

}  // namespace

std::size_t max_alternative_len(std::string_view entry_text) {
  std::size_t best = 0;
  for (const std::string& alt : split_alternatives(entry_text)) best = std::max(best, code_points(alt));
  return best;
}

namespace {

std::optional<std::string> pattern_of(std::vector<std::string> alts) {
  if (alts.empty()) return std::nullopt;
  std::vector<std::pair<std::size_t, std::string>> sorted;
  for (std::string& a : alts) sorted.emplace_back(code_points(a), std::move(a));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string pattern = "(?i)\\b(?:";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) pattern.push_back('|');
    pattern += escape_pattern(sorted[i].second);
  }
  pattern += ")\\b";
  return pattern;
}

// Whether a case-insensitive match of one of `alts` is possible at all in an ASCII text (given lower-cased).
// Between ASCII characters, Unicode case folding is ASCII case folding, so an ASCII alternative can only
// match where it occurs as a substring; an alternative outside ASCII may fold onto ASCII ("ſ" onto "s") and
// is always searched.
bool may_match(const std::vector<std::string>& alts, std::string_view lowered_ascii_text) {
  for (const std::string& a : alts) {
    if (!uni::is_ascii(a)) return true;
    if (lowered_ascii_text.find(strings::ascii_lower(a)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> entry_pattern(std::string_view entry_text) {
  return pattern_of(split_alternatives(entry_text));
}

std::shared_ptr<const Regex> cached_entry_regex(const std::string& pattern) { return pattern_cache().get(pattern); }

ExactResult apply_exact_dictionary(std::string_view text, const TextPairs& dictionary) {
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (entry length, index)
  order.reserve(dictionary.size());
  for (std::size_t i = 0; i < dictionary.size(); ++i) order.emplace_back(max_alternative_len(dictionary[i].first), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  // Replacement records by start offset; they never overlap, so only the nearest one before a match can.
  struct Record {
    std::size_t end;
    const std::string* replacement;
  };
  std::map<std::size_t, Record> records;
  // The engine refuses ill-formed UTF-8 for every entry alike; check it once instead of once per entry.
  const bool searchable = strings::valid_utf8(text);
  const bool ascii_text = uni::is_ascii(text);
  std::string lowered;
  if (ascii_text) {
    lowered = strings::ascii_lower(text);
  }
  for (const auto& [len, index] : order) {
    if (!searchable) break;
    if (len == 0) continue;
    std::vector<std::string> alts = split_alternatives(dictionary[index].first);
    // Most entries of a large dictionary do not occur in one dictation: skip their search cheaply.
    if (ascii_text && !may_match(alts, lowered)) continue;
    const std::optional<std::string> pattern = pattern_of(std::move(alts));
    if (!pattern) continue;
    const std::shared_ptr<const Regex> re = cached_entry_regex(*pattern);
    if (!re) continue;  // a user's entry that does not compile is skipped
    const std::string* replacement = &dictionary[index].second;
    // An engine error ends this entry's search; the records made so far stay.
    (void)re->for_each_match(
        text,
        [&](std::size_t ms, std::size_t me) {
          if (me <= ms) return;  // an empty match would insert the replacement between every pair of words
          auto next = records.lower_bound(me);
          if (next != records.begin()) {
            const auto before = std::prev(next);
            if (before->second.end > ms) return;
          }
          records.emplace(ms, Record{me, replacement});
        },
        /*known_valid=*/true);
  }

  ExactResult result;
  if (records.empty()) {
    result.text = std::string(text);
    return result;
  }
  result.text.reserve(text.size() + 16);
  std::size_t copied = 0;
  for (const auto& [start, rec] : records) {
    result.text.append(text.substr(copied, start - copied));
    const std::size_t out_start = result.text.size();
    result.text.append(*rec.replacement);
    result.protected_ranges.push_back({out_start, result.text.size()});
    copied = rec.end;
  }
  result.text.append(text.substr(copied));
  return result;
}

std::string apply_dictionary(std::string_view text, const TextPairs& dictionary, double threshold, bool fuzzy_enabled) {
  if (dictionary.empty()) return std::string(text);
  ExactResult exact = apply_exact_dictionary(text, dictionary);
  if (!fuzzy_enabled) return std::move(exact.text);
  const std::vector<FuzzyCandidate> candidates = build_fuzzy_candidates(dictionary);
  if (candidates.empty()) return std::move(exact.text);
  return fuzzy_match_dictionary(exact.text, candidates, threshold, exact.protected_ranges);
}

}  // namespace nuvek::text
