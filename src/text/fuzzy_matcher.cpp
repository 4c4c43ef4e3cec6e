/*
 * Replaces words and short phrases that come close to a dictionary entry. build_fuzzy_candidates
 * turns the entries into normalized keys; fuzzy_match_dictionary then slides windows of one to
 * three tokens over the text, compares each window's key with variants of similar length, and
 * passes the best match per window to apply_fuzzy_matches, which settles overlaps and splices. A
 * score is the edit distance in grapheme clusters divided by the longer length, reduced when the
 * Soundex codes agree, so lower is better. The caps and histograms only rule out variants that
 * cannot win; fuzzy_best_match applies the same scoring to one candidate without them.
 */
#include "text/fuzzy_matcher_internal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "strings/white_space.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {

namespace {

// ---- grapheme sequences as integers ----
// A cluster of up to 7 bytes is packed with its length into one integer; longer clusters (emoji sequences,
// stacked marks) are numbered per call, so two clusters are equal exactly when their bytes are.
class ClusterCoder {
 public:
  // Replaces the content of `out`. Codes of long clusters depend on the numbers handed out in
  // long_, so two sequences may be compared only when the same ClusterCoder produced both;
  // fuzzy_match_dictionary uses one for variants and keys alike.
  void encode(std::string_view s, std::vector<std::uint64_t>& out) {
    out.clear();
    if (uni::is_ascii(s)) {
      // Keys come from words, which hold no white space: every ASCII byte is a cluster there, but keep CR LF
      // together to stay exact for any input.
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
          out.push_back(pack(s.substr(i, 2)));
          ++i;
        } else {
          out.push_back(pack(s.substr(i, 1)));
        }
      }
      return;
    }
    uni::grapheme_bounds(s, bounds_);
    for (std::size_t i = 0; i + 1 < bounds_.size(); ++i)
      out.push_back(pack(s.substr(bounds_[i], bounds_[i + 1] - bounds_[i])));
  }

 private:
  std::uint64_t pack(std::string_view c) {
    if (c.size() <= 7) {
      // The length goes into the top byte and the bytes fill up from the lowest: "é" stored as C3
      // A9 becomes 0x020000000000A9C3. histogram() relies on this layout to recognise single
      // letters.
      std::uint64_t v = static_cast<std::uint64_t>(c.size()) << 56;
      for (std::size_t i = 0; i < c.size(); ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(c[i])) << (8 * i);
      return v;
    }
    const auto [it, inserted] = long_.try_emplace(std::string(c), static_cast<std::uint64_t>(long_.size()));
    // A top byte of 0xFF cannot be a length of 7 or less, so a numbered cluster never equals a
    // packed one.
    return (std::uint64_t{0xFF} << 56) | it->second;
  }

  std::vector<std::uint32_t> bounds_;
  std::unordered_map<std::string, std::uint64_t> long_;
};

// Cluster counts in 32 buckets (the letters a to z, and six shared by everything else). One edit moves the
// larger of "clusters in excess" and "clusters missing" by at most one, so that larger sum bounds the distance
// from below; merged buckets and saturated counts only weaken the bound, never break it.
using Histogram = std::array<std::uint8_t, 32>;

Histogram histogram(const std::vector<std::uint64_t>& seq) {
  Histogram h{};
  for (std::uint64_t c : seq) {
    const std::uint64_t byte0 = c & 0xFF;
    // Only a one-byte cluster counts as a letter; an "a" with a combining mark has a greater
    // length and goes to the shared buckets.
    const bool letter = (c >> 56) == 1 && byte0 >= 'a' && byte0 <= 'z';
    // The top three bits of the product give 0 to 7, folded by the modulo into buckets 26 to 31.
    // Equal clusters must land in the same bucket, or the lower bound would no longer hold.
    const std::size_t b = letter ? static_cast<std::size_t>(byte0 - 'a') : 26 + ((c * 0x9E3779B97F4A7C15ull) >> 61) % 6;
    // Counts stop at 255 instead of wrapping to 0, since a wrapped count could make two similar
    // sequences look far apart.
    if (h[b] != 0xFF) ++h[b];
  }
  return h;
}

// `n` and `k` are the two sequences' lengths. Excess minus missing is n - k when no count saturated, so both
// follow from the sum of absolute differences, which compilers turn into a couple of SAD instructions.
std::size_t histogram_bound(const Histogram& a, const Histogram& b, std::size_t n, std::size_t k) {
  // Below 255 clusters no bucket can have saturated. For "cat" and "carts" the absolute
  // differences sum to 2 and the lengths differ by 2, so the bound is (2 + 2) / 2 = 2, the two
  // missing letters.
  if (n < 0xFF && k < 0xFF) {
    unsigned l1 = 0;
    for (std::size_t i = 0; i < a.size(); ++i) l1 += static_cast<unsigned>(std::abs(int{a[i]} - int{b[i]}));
    const std::size_t diff = n > k ? n - k : k - n;
    return (l1 + diff) / 2;
  }
  // With saturated counts the identity between the sums and n - k fails, so both sides are added
  // up separately.
  unsigned excess = 0, missing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    excess += a[i] > b[i] ? static_cast<unsigned>(a[i] - b[i]) : 0u;
    missing += b[i] > a[i] ? static_cast<unsigned>(b[i] - a[i]) : 0u;
  }
  return std::max(excess, missing);
}

// Soundex codes as integers, 0 for none.
std::uint32_t pack_code(std::string_view code) {
  // Four bytes fill the integer exactly, first character highest: "R163" becomes 0x52313633. Any
  // other size, such as the empty code of a non-ASCII variant, yields 0, which never earns the
  // bonus.
  if (code.size() != 4) return 0;
  std::uint32_t v = 0;
  for (char c : code) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The largest distance d whose score d / longer (times the bonus) is not above `limit`, computed with the very
// expression that scores a variant, so the cut never differs from the plain comparison.
std::size_t distance_cap(double limit, std::size_t longer, bool bonus) {
  auto score = [&](std::size_t d) {
    double s = static_cast<double>(d) / static_cast<double>(longer);
    if (bonus) s *= kSoundexBonus;
    return s;
  };
  // Solving the score for d gives an estimate that rounding may put off by one, so the loops below
  // correct it with score(). For limit 0.2 and longer 10 the cap is 2; with the bonus, 0.2 * 10 /
  // 0.3 is about 6.67 and the cap is 6.
  const double reach = limit * static_cast<double>(longer) / (bonus ? kSoundexBonus : 1.0);
  // The negated test also catches an infinite or NaN value, which must not reach the integer cast
  // below.
  if (!(reach < static_cast<double>(longer))) return longer;
  std::size_t cap = static_cast<std::size_t>(std::max(0.0, reach));
  while (cap < longer && score(cap + 1) <= limit) ++cap;
  while (cap > 0 && score(cap) > limit) --cap;
  return cap;
}

// One variant ready for comparison. It refers to its clusters by offset because the pool may
// reallocate while it grows, and keeps its original indexes because the variants are sorted by
// length later.
struct PreparedVariant {
  std::size_t candidate = 0;
  std::size_t variant = 0;
  std::size_t offset = 0;  // into the cluster pool
  std::size_t length = 0;
  Histogram hist{};
  std::uint32_t code = 0;  // Soundex of an ASCII variant, else 0
};

// The best variant found for one window. The infinite score lets the first accepted variant win,
// and the largest index stands for "none yet".
struct Best {
  double score = std::numeric_limits<double>::infinity();
  std::size_t candidate = std::numeric_limits<std::size_t>::max();
  std::size_t variant = std::numeric_limits<std::size_t>::max();
  bool found() const { return candidate != std::numeric_limits<std::size_t>::max(); }
};

std::size_t cluster_count_full(std::string_view s) { return uni::grapheme_count(s); }

}  // namespace

std::vector<ByteRange> word_spans(std::string_view text) {
  std::vector<ByteRange> spans;
  std::size_t i = 0;
  bool in_word = false;
  std::size_t start = 0;
  while (i < text.size()) {
    // The offset is taken before next_code_point moves `i`, so a span ends where the white space
    // begins: "ab  c" gives {0, 2} and {4, 5}.
    const std::size_t at = i;
    const bool ws = uni::is_white_space(uni::next_code_point(text, i));
    if (!ws && !in_word) {
      start = at;
      in_word = true;
    } else if (ws && in_word) {
      spans.push_back({start, at});
      in_word = false;
    }
  }
  if (in_word) spans.push_back({start, text.size()});
  return spans;
}

std::string normalize_phrase(const std::vector<std::string_view>& words) {
  std::string key;
  for (std::string_view w : words) {
    // Punctuation is trimmed once and symbols after it, so a punctuation mark enclosed by an edge
    // symbol stays. Words are joined without a separator, which lets "new york" and "newyork"
    // share one key; a word of punctuation alone adds nothing.
    const std::string_view t = uni::trim_if(uni::trim_if(w, uni::is_punctuation), uni::is_symbol);
    key += uni::to_lower(t);
  }
  return key;
}

std::size_t length_allowance(std::size_t longer) {
  // Halves round away from zero: 10 clusters allow 3 (from 2.5), while 9 give 2.25 and stay at the
  // minimum of 2.
  const long a = std::lround(0.25 * static_cast<double>(longer));
  return std::max<std::size_t>(2, static_cast<std::size_t>(a));
}

// An entry split into its spoken forms, for both dictionary stages: the exact stage builds on the fuzzy matcher,
// never the reverse.
std::vector<std::string> split_alternatives(std::string_view entry_text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` admits one last empty piece when the text is empty or ends in a bar; it is dropped below.
  // "a| b||" yields "a" and "b".
  while (start <= entry_text.size()) {
    std::size_t bar = entry_text.find('|', start);
    if (bar == std::string_view::npos) bar = entry_text.size();
    const std::string_view piece = strings::trim_white_space(entry_text.substr(start, bar - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = bar + 1;
  }
  return out;
}

// The vectors variants, codes and ascii of a candidate run in parallel, so they must grow
// together. Entries without a usable key are dropped, hence a candidate's index is not its index
// in the dictionary.
std::vector<FuzzyCandidate> build_fuzzy_candidates(const TextPairs& dictionary) {
  std::vector<FuzzyCandidate> out;
  for (const auto& [text, replacement] : dictionary) {
    FuzzyCandidate c;
    for (const std::string& alt : split_alternatives(text)) {
      const std::vector<ByteRange> spans = word_spans(alt);
      std::vector<std::string_view> words;
      for (const ByteRange& r : spans) words.push_back(std::string_view(alt).substr(r.start, r.end - r.start));
      std::string key = normalize_phrase(words);
      if (key.empty()) continue;
      const bool ascii = uni::is_ascii(key);
      c.codes.push_back(ascii ? soundex(key) : std::string());
      c.ascii.push_back(ascii);
      c.variants.push_back(std::move(key));
    }
    if (c.variants.empty()) continue;
    c.replacement = replacement;
    out.push_back(std::move(c));
  }
  return out;
}

// Scores each variant in full, with no cap or histogram. "color" against "colour" is 1 / 6, about
// 0.167, and 0.05 if the Soundex codes agree. The strict comparison keeps the earlier variant on a
// tie; a change to the scoring must be made in fuzzy_match_dictionary as well.
std::optional<VariantScore> fuzzy_best_match(std::string_view key, const FuzzyCandidate& candidate, double threshold) {
  if (key.empty() || candidate.variants.empty()) return std::nullopt;
  const std::size_t n = cluster_count_full(key);
  if (n > kMaxFuzzyKeyClusters) return std::nullopt;
  const std::string key_code = uni::is_ascii(key) ? soundex(key) : std::string();
  double best = std::numeric_limits<double>::infinity();
  std::optional<VariantScore> winner;
  for (std::size_t i = 0; i < candidate.variants.size(); ++i) {
    const std::string& v = candidate.variants[i];
    const std::size_t k = cluster_count_full(v);
    const std::size_t longer = std::max(n, k);
    const std::size_t diff = n > k ? n - k : k - n;
    if (diff > length_allowance(longer)) continue;
    double score = static_cast<double>(edit_distance(key, v)) / static_cast<double>(longer);
    const bool ascii = i < candidate.ascii.size() && candidate.ascii[i];
    if (!key_code.empty() && ascii && i < candidate.codes.size() && candidate.codes[i] == key_code)
      score *= kSoundexBonus;
    if (score < best && score < threshold) {
      best = score;
      winner = VariantScore{i, score};
    }
  }
  return winner;
}

// The core runs from the first to the last letter or digit, so marks in between stay inside it:
// "(don't)," splits into "(", "don't" and "),". A word without letters or digits is returned whole
// as the leading part.
Affixes split_affixes(std::string_view word) {
  auto is_core = [](char32_t c) { return uni::is_alphabetic(c) || uni::is_numeric(c); };
  std::size_t i = 0, first = word.size(), last_end = 0;
  bool seen = false;
  while (i < word.size()) {
    const std::size_t at = i;
    if (is_core(uni::next_code_point(word, i))) {
      if (!seen) first = at;
      seen = true;
      last_end = i;
    }
  }
  if (!seen) return Affixes{word, word.substr(word.size()), word.substr(word.size())};
  return Affixes{word.substr(0, first), word.substr(first, last_end - first), word.substr(last_end)};
}

// Carries the case of the spoken word over to the replacement: all letters upper case gives an
// upper-case replacement, a capital first character capitalises only its first character, and
// anything else leaves it as stored. Letters without case count as not upper case.
std::string adapt_case(std::string_view word, std::string_view replacement) {
  bool any_alpha = false, all_upper = true;
  std::size_t i = 0;
  while (i < word.size()) {
    const char32_t c = uni::next_code_point(word, i);
    if (uni::is_alphabetic(c)) {
      any_alpha = true;
      if (!uni::is_uppercase(c)) all_upper = false;
    }
  }
  if (any_alpha && all_upper) return uni::to_upper(replacement);
  if (!word.empty()) {
    std::size_t j = 0;
    if (uni::is_uppercase(uni::next_code_point(word, j)) && !replacement.empty()) {
      std::size_t r = 0;
      uni::next_code_point(replacement, r);
      return uni::to_upper(replacement.substr(0, r)) + std::string(replacement.substr(r));
    }
  }
  return std::string(replacement);
}

std::string apply_fuzzy_matches(std::string_view text, const std::vector<ByteRange>& tokens,
                                std::vector<FuzzyMatch> matches, const std::vector<FuzzyCandidate>& candidates) {
  if (matches.empty()) return std::string(text);
  // Accepting greedily from the lowest score means a better match blocks worse ones that share a
  // token. A punctuation-only token adds nothing to a key, so windows with and without it can tie;
  // fewer tokens then win and leave it in place.
  std::stable_sort(matches.begin(), matches.end(), [](const FuzzyMatch& a, const FuzzyMatch& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.tokens != b.tokens) return a.tokens < b.tokens;
    return a.first_token < b.first_token;
  });
  std::vector<bool> taken(tokens.size(), false);
  // These pointers refer to elements of `matches`, which must not be reordered or resized from
  // here on.
  std::vector<const FuzzyMatch*> starting_at(tokens.size(), nullptr);
  for (const FuzzyMatch& m : matches) {
    bool free = true;
    for (std::size_t t = m.first_token; t < m.first_token + m.tokens; ++t) free = free && !taken[t];
    if (!free) continue;
    for (std::size_t t = m.first_token; t < m.first_token + m.tokens; ++t) taken[t] = true;
    starting_at[m.first_token] = &m;
  }
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t copied = 0;
  for (std::size_t t = 0; t < tokens.size();) {
    const FuzzyMatch* m = starting_at[t];
    if (m == nullptr) {
      ++t;
      continue;
    }
    // Copies the untouched text since the last replacement, original white space included.
    out.append(text.substr(copied, tokens[t].start - copied));
    // Only the outer affixes survive; white space and marks between the window's words go. With
    // the replacement "hello world", "(helo wrld)!" becomes "(hello world)!".
    const Affixes first = split_affixes(m->words.front());
    const Affixes last = split_affixes(m->words.back());
    out.append(first.leading);
    out.append(adapt_case(m->words.front(), candidates[m->candidate].replacement));
    out.append(last.trailing);
    const std::size_t last_token = m->first_token + m->tokens - 1;
    copied = tokens[last_token].end;
    t = last_token + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string fuzzy_match_dictionary(std::string_view text, const std::vector<FuzzyCandidate>& candidates,
                                   double threshold, const std::vector<ByteRange>& protected_ranges) {
  if (text.empty() || candidates.empty()) return std::string(text);
  const std::vector<ByteRange> tokens = word_spans(text);
  if (tokens.empty()) return std::string(text);
  // A NaN or non-positive threshold accepts nothing (every score is at least 0).
  if (!(threshold > 0.0)) return std::string(text);

  // Every variant as a grapheme sequence, grouped by length so a key only meets lengths within its allowance.
  ClusterCoder coder;
  std::vector<std::uint64_t> pool, seq;
  std::vector<PreparedVariant> variants;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const FuzzyCandidate& cand = candidates[c];
    for (std::size_t v = 0; v < cand.variants.size(); ++v) {
      if (cand.variants[v].empty()) continue;
      coder.encode(cand.variants[v], seq);
      PreparedVariant p;
      p.candidate = c;
      p.variant = v;
      p.offset = pool.size();
      p.length = seq.size();
      p.hist = histogram(seq);
      const bool ascii = v < cand.ascii.size() && cand.ascii[v];
      p.code = ascii && v < cand.codes.size() ? pack_code(cand.codes[v]) : 0;
      pool.insert(pool.end(), seq.begin(), seq.end());
      variants.push_back(p);
    }
  }
  if (variants.empty()) return std::string(text);
  // Puts equal lengths side by side, as the lookup by first_of_len and the scan of one length
  // need.
  std::stable_sort(variants.begin(), variants.end(),
                   [](const PreparedVariant& a, const PreparedVariant& b) { return a.length < b.length; });
  const std::size_t max_len = variants.back().length;
  // An entry equal to variants.size() means no variant has that length. Filling backwards leaves
  // the smallest index: lengths 3, 3, 5 give 0 for 3, 3 for 4 and 2 for 5.
  std::vector<std::size_t> first_of_len(max_len + 2, variants.size());
  for (std::size_t i = variants.size(); i-- > 0;) first_of_len[variants[i].length] = i;

  // Per-token phrase keys, computed once.
  std::vector<std::string> token_keys(tokens.size());
  std::vector<std::string_view> token_words(tokens.size());
  std::vector<bool> token_protected(tokens.size(), false);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    token_words[t] = text.substr(tokens[t].start, tokens[t].end - tokens[t].start);
    // Since normalize_phrase joins without separators, appending these keys gives the same result
    // as normalizing a whole window.
    token_keys[t] = normalize_phrase({token_words[t]});
    for (const ByteRange& r : protected_ranges)
      if (r.start < tokens[t].end && tokens[t].start < r.end) token_protected[t] = true;
  }

  std::vector<FuzzyMatch> matches;
  std::string key;
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    for (std::size_t len = 1; len <= kMaxWindowTokens; ++len) {
      if (s + len > tokens.size()) break;
      if (token_protected[s + len - 1]) break;  // no longer window from s may hold this token either
      key.clear();
      for (std::size_t t = s; t < s + len; ++t) key += token_keys[t];
      // An empty key does not end the scan, because the next token may still add letters.
      if (key.empty()) continue;
      coder.encode(key, seq);
      const std::size_t n = seq.size();
      if (n > kMaxFuzzyKeyClusters) continue;
      const std::uint32_t key_code = uni::is_ascii(key) ? pack_code(soundex(key)) : 0;
      const Histogram key_hist = histogram(seq);

      Best best;
      // For k up to n the longer length is n, so this is the exact lower end. A key of 10 clusters
      // meets lengths 7 to 14: at 14 the allowance is 4, at 15 it is still 4 but the difference is
      // 5.
      const std::size_t k_lo = n > length_allowance(n) ? n - length_allowance(n) : 1;
      for (std::size_t k = std::max<std::size_t>(k_lo, 1); k <= max_len; ++k) {
        const std::size_t longer = std::max(n, k);
        const std::size_t diff = n > k ? n - k : k - n;
        if (diff > length_allowance(longer)) {
          if (k > n) break;  // the allowance grows slower than the difference from here on
          continue;
        }
        // Scores above the best so far cannot win; equal ones may, through the candidate order. The caps
        // change only when the best does.
        double capped_for = std::min(threshold, best.score);
        std::size_t cap_plain = distance_cap(capped_for, longer, false);
        std::size_t cap_bonus = key_code != 0 ? distance_cap(capped_for, longer, true) : 0;
        for (std::size_t i = first_of_len[k]; i < variants.size() && variants[i].length == k; ++i) {
          const PreparedVariant& v = variants[i];
          const bool bonus = key_code != 0 && v.code == key_code;
          // A better match found in this same length group tightens the caps at once for the
          // variants that follow.
          if (const double limit = std::min(threshold, best.score); limit != capped_for) {
            capped_for = limit;
            cap_plain = distance_cap(limit, longer, false);
            cap_bonus = key_code != 0 ? distance_cap(limit, longer, true) : 0;
          }
          const std::size_t cap = bonus ? cap_bonus : cap_plain;
          // The length difference is itself a lower bound of the distance, so the tests run from
          // cheapest to dearest before the real computation.
          if (diff > cap) continue;
          if (histogram_bound(key_hist, v.hist, n, k) > cap) continue;
          const std::size_t d = bounded_edit_distance(seq.data(), n, pool.data() + v.offset, k, cap);
          if (d > cap) continue;
          double score = static_cast<double>(d) / static_cast<double>(longer);
          if (bonus) score *= kSoundexBonus;
          // The cap admits scores equal to the threshold, but a match must lie below it: with
          // threshold 0.2 and longer 5, one edit passes the cap and scores exactly 0.2.
          if (!(score < threshold)) continue;
          // Variants arrive by length, not in dictionary order, so a tie is settled explicitly for
          // the earlier candidate and then the earlier variant.
          if (score < best.score ||
              (score == best.score &&
               (v.candidate < best.candidate || (v.candidate == best.candidate && v.variant < best.variant)))) {
            best.score = score;
            best.candidate = v.candidate;
            best.variant = v.variant;
          }
        }
      }
      if (!best.found()) continue;
      FuzzyMatch m;
      m.words.assign(token_words.begin() + static_cast<std::ptrdiff_t>(s),
                     token_words.begin() + static_cast<std::ptrdiff_t>(s + len));
      m.first_token = s;
      m.tokens = len;
      m.score = best.score;
      m.candidate = best.candidate;
      matches.push_back(std::move(m));
    }
  }
  return apply_fuzzy_matches(text, tokens, std::move(matches), candidates);
}

}  // namespace nuvek::text
