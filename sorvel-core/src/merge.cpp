/*
 * Joins the token lists of overlapping windows into one stream. Each next window is folded into
 * the stream so far: both sides are trimmed to their margins, the tokens around the overlap are
 * matched by id or letter case and by time, and the lists are spliced at the matches, or cut at
 * the middle of the overlap when too little matches. Cuts are moved to word starts where possible.
 * Frames are then made non-decreasing, and neighbouring words that differ only in case are reduced
 * to one.
 */
#include "merge.hpp"

#include "plan.hpp"

#include "unicode/chars.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace sorvel {

namespace {

constexpr double kFrameSeconds = 0.08;
constexpr double kSearchMargin = 2.0;  // seconds of overlap considered on each side
// In seconds, and exclusive: tokens 12 frames apart (0.96 s) can match, 13 frames apart (1.04 s)
// cannot.
constexpr double kMatchTolerance = 1.0;
// 25 frames are 2 seconds.
constexpr std::int32_t kCaseDuplicateFrames = 25;

// The view points into the vocabulary's own string. A missing id and an empty text look the same
// to callers.
std::string_view text_of(const Vocabulary& vocab, std::uint32_t id) {
  const std::string* t = vocab.text(id);
  return t != nullptr ? std::string_view(*t) : std::string_view();
}

bool any_text(const Vocabulary& vocab) {
  for (std::uint32_t id = 0; id < kVocabSize; ++id) {
    if (!text_of(vocab, id).empty()) {
      return true;
    }
  }
  return false;
}

bool starts_word(std::string_view text) { return text.starts_with(kWordMarker) || text.starts_with(' '); }

double time_of(std::int32_t frame) { return static_cast<double>(frame) * kFrameSeconds; }
double end_of(std::int32_t frame) { return time_of(frame) + kFrameSeconds; }

// Rounds down to whole frames and caps the count at what a 32-bit frame number can hold.
std::int32_t frames_of(double seconds) {
  const std::size_t frames = seconds_to_samples(seconds) / kFrameSamples;
  return static_cast<std::int32_t>(std::min<std::size_t>(frames, std::numeric_limits<std::int32_t>::max()));
}

bool in_set(const WordStartSet& set, const TokenRecord& t) { return set.contains(t.token); }

using Tokens = std::vector<TokenRecord>;

Tokens slice(const Tokens& v, std::size_t from, std::size_t to) {
  return Tokens(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

void append(Tokens& out, const Tokens& v, std::size_t from, std::size_t to) {
  out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

// Removes from each list the tokens too deep in the context that the other window covers better,
// moving each cut to a word start. An empty set means word starts are unknown, and then a cut may
// fall before any token.
std::pair<Tokens, Tokens> trim_pair_to_margins(const Tokens& a, const Tokens& b, const WordStartSet& set,
                                               const PairGeometry& geo) {
  const EngineConfig& config = *geo.config;
  const std::int32_t r = frames_of(config.right_context_s);
  const std::int32_t l = frames_of(config.left_context_s);
  const std::int32_t m = frames_of(config.merge_overlap_s);

  Tokens trimmed_a = a;
  // The last frame kept from a: window end, less the right context, plus the overlap. A start of
  // 0, 100 frames of length, r = 10 and m = 5 give 95.
  const auto o = static_cast<std::int32_t>(static_cast<std::int64_t>(geo.start_i / kFrameSamples) +
                                           static_cast<std::int64_t>(geo.length_i / kFrameSamples) - r + m);
  const auto d_it = std::ranges::find_if(a, [&](const TokenRecord& t) { return t.frame > o; });
  if (d_it != a.end()) {
    const auto d = static_cast<std::size_t>(d_it - a.begin());
    if (set.empty() || in_set(set, a[d])) {
      trimmed_a = slice(a, 0, d);
    } else {
      // The limit falls inside a word, so the cut goes back to that word's start and drops it
      // whole. With word starts at 90 and 94 and a continuation at 96, a limit of 95 keeps only
      // the token at 90. If no start is found, a stays untrimmed.
      for (std::size_t k = d; k-- > 0;) {
        if (in_set(set, a[k])) {
          trimmed_a = slice(a, 0, k);
          break;
        }
      }
    }
  }

  // Stays empty when no token of b reaches the threshold, or when no word starts after it.
  Tokens trimmed_b;
  const auto threshold = static_cast<std::int32_t>(static_cast<std::int64_t>(geo.start_next / kFrameSamples) + l - m);
  const auto q_it = std::ranges::find_if(b, [&](const TokenRecord& t) {
    // The sum is unsigned so that an overflow wraps instead of being undefined. A token counts by
    // its end: with a threshold of 95, frame 93 with duration 2 is kept.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(t.frame) + static_cast<std::uint32_t>(t.duration)) >=
           threshold;
  });
  if (q_it != b.end()) {
    const auto q = static_cast<std::size_t>(q_it - b.begin());
    // Nothing lies before the first token, so b is kept whole even if it opens in the middle of a
    // word.
    if (q == 0) {
      trimmed_b = b;
    } else if (set.empty() || in_set(set, b[q])) {
      trimmed_b = slice(b, q, b.size());
    } else {
      // Here the cut moves forward, so the broken word at the front is dropped.
      for (std::size_t k = q; k < b.size(); ++k) {
        if (in_set(set, b[k])) {
          trimmed_b = slice(b, k, b.size());
          break;
        }
      }
    }
  }
  return {std::move(trimmed_a), std::move(trimmed_b)};
}

// Takes a up to the middle of the overlap and b from there on. With a ending at g = 10.0 s and b
// starting at h = 9.0 s, the cut is at 9.5 s, so frame 119 (9.52 s) is the first one on b's side.
Tokens cut_at_midpoint(const Tokens& a, const Tokens& b, double g, double h, const std::optional<WordStartSet>& set) {
  const double x = (g + h) * 0.5;
  auto first_at = [&](const Tokens& v) {
    const auto it = std::ranges::find_if(v, [&](const TokenRecord& t) { return time_of(t.frame) >= x; });
    return static_cast<std::size_t>(it - v.begin());
  };
  std::size_t n = first_at(a);
  const std::size_t q = first_at(b);
  std::size_t j = q;
  if (set) {
    // a finishes the word it is in, and b below skips to its next word start, so the word at the
    // cut is not joined from two halves.
    if (n > 0 && n < a.size()) {
      while (n < a.size() && !in_set(*set, a[n])) {
        ++n;
      }
    }
    while (j < b.size() && !in_set(*set, b[j])) {
      ++j;
    }
    // No word starts in the rest of b: keeping a partial word is preferred to losing all of it.
    if (j == b.size()) {
      j = q;
    }
  }
  Tokens out = slice(a, 0, n);
  append(out, b, j, b.size());
  return out;
}

// Needs at least one pair, with indices rising on both sides. The result is a up to the first
// match, then the matched tokens with a's times and probabilities, the fuller side of each gap,
// and b after the last match.
Tokens splice_at_pairs(const std::vector<MatchPair>& pairs, std::span<const OverlapToken> oa,
                       std::span<const OverlapToken> ob, const Tokens& a, const Tokens& b,
                       const std::optional<WordStartSet>& set) {
  std::vector<std::size_t> ia;
  std::vector<std::size_t> ib;
  for (const auto& [x, y] : pairs) {
    // Pairs index the overlap lists; these are the positions in the full lists.
    ia.push_back(oa[x].index);
    ib.push_back(ob[y].index);
  }
  Tokens out = slice(a, 0, ia.front());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    out.push_back(a[ia[k]]);
    if (k + 1 < pairs.size()) {
      const std::size_t gap_a = ia[k + 1] - ia[k] - 1;
      const std::size_t gap_b = ib[k + 1] - ib[k] - 1;
      // The side with more tokens in the gap is taken, and a on a tie. Matches at 4 and 7 in a and
      // at 1 and 5 in b leave gaps of 2 and 3, so b's three tokens are used.
      if (gap_b > gap_a) {
        append(out, b, ib[k] + 1, ib[k + 1]);
      } else {
        append(out, a, ia[k] + 1, ia[k + 1]);
      }
    }
  }
  const std::size_t last_b = ib.back();
  if (last_b + 1 >= b.size()) {
    return out;
  }
  const std::size_t tail = last_b + 1;
  if (!set || in_set(*set, b[tail])) {
    append(out, b, tail, b.size());
    return out;
  }
  // The tail continues the word of the last matched token: take that word whole from the next window.
  std::optional<std::size_t> w;
  for (std::size_t k = last_b + 1; k-- > 0;) {
    if (in_set(*set, b[k])) {
      w = k;
      break;
    }
  }
  // If the last match is the start of "transport" in a and of "translation" in b, the output is
  // cut back before that start and b's whole word follows, rather than a mix of both.
  if (w && !out.empty()) {
    for (std::size_t k = out.size(); k-- > 0;) {
      if (in_set(*set, out[k])) {
        out.resize(k);
        append(out, b, *w, b.size());
        return out;
      }
    }
  }
  // One side has no word start to go back to. a completes its own word, and b resumes at its next
  // word start, or directly after the match if it has none.
  for (std::size_t k = ia.back() + 1; k < a.size() && !in_set(*set, a[k]); ++k) {
    out.push_back(a[k]);
  }
  std::size_t from = tail;
  while (from < b.size() && !in_set(*set, b[from])) {
    ++from;
  }
  append(out, b, from == b.size() ? tail : from, b.size());
  return out;
}

struct MergeWord {
  std::size_t first = 0;  // token range [first, last)
  std::size_t last = 0;
  std::string text;
  std::int32_t first_frame = 0;
  // Taken from the text before stripping, since stripping removes the closing mark.
  bool ends_sentence = false;
};

bool strippable(char32_t c) { return c == 0x09 || unicode::is_space_separator(c) || unicode::is_punctuation(c); }

// Strips both ends only, so an inner apostrophe stays. A word made of punctuation alone becomes
// empty.
std::string strip_word(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = utf8::decode(s, begin);
    if (!strippable(d.cp)) {
      break;
    }
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = 0;
    const char32_t c = utf8::decode_before(s, end, start);
    if (!strippable(c)) {
      break;
    }
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

// Tokens made only of punctuation or symbols count as starts too, so a cut may fall before a
// comma. No result means that no id has a text, and callers then cut without regard to words.
std::optional<WordStartSet> build_word_start_set(const Vocabulary& vocab) {
  WordStartSet set;
  bool any = false;
  for (std::uint32_t id = 0; id < kVocabSize; ++id) {
    const std::string_view text = text_of(vocab, id);
    if (text.empty()) {
      continue;
    }
    any = true;
    if (starts_word(text) || unicode::all_punct_or_symbol(text)) {
      set.insert(id);
    }
  }
  if (!any) {
    return std::nullopt;
  }
  return set;
}

// Gives all spellings that differ only in case one common id. With "The" as 12 and "the" as 40,
// both map to 40, the lowercase form; without a lowercase form, the smallest id stands for the
// group. Ids with no partner are left out.
std::optional<CaseClassMap> build_case_class_map(const Vocabulary& vocab) {
  std::unordered_map<std::string, std::vector<std::uint32_t>> groups;
  for (std::uint32_t id = 0; id < kVocabSize; ++id) {
    const std::string_view text = text_of(vocab, id);
    if (!text.empty()) {
      groups[unicode::to_lower(text)].push_back(id);
    }
  }
  CaseClassMap map;
  for (const auto& [key, ids] : groups) {
    if (ids.size() < 2) {
      continue;
    }
    std::uint32_t representative = ids.front();  // ids are ascending
    for (std::uint32_t id : ids) {
      if (text_of(vocab, id) == key) {
        representative = id;
        break;
      }
    }
    for (std::uint32_t id : ids) {
      map[id] = representative;
    }
  }
  if (map.empty()) {
    return std::nullopt;
  }
  return map;
}

// Tokens must be close in time as well as alike, so that a word repeated later is not taken for
// the same one.
bool tokens_match(const OverlapToken& a, const OverlapToken& b, const std::optional<CaseClassMap>& map) {
  const bool close = std::abs(a.time - b.time) < kMatchTolerance;
  if (a.token.token == b.token.token) {
    return close;
  }
  if (!map || map->empty() || !close) {
    return false;
  }
  const auto ra = map->find(a.token.token);
  const auto rb = map->find(b.token.token);
  return ra != map->end() && rb != map->end() && ra->second == rb->second;
}

// Tries every pair of starting points and keeps the longest unbroken run of matches. On equal
// length the earliest is kept, because only a longer run replaces it.
std::vector<MatchPair> match_longest_run(std::span<const OverlapToken> a, std::span<const OverlapToken> b,
                                         const std::optional<CaseClassMap>& map) {
  std::vector<MatchPair> best;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t from = 0;
    while (from < b.size()) {
      std::size_t j = from;
      while (j < b.size() && !tokens_match(a[i], b[j], map)) {
        ++j;
      }
      if (j == b.size()) {
        break;
      }
      std::size_t len = 0;
      while (i + len < a.size() && j + len < b.size() && tokens_match(a[i + len], b[j + len], map)) {
        ++len;
      }
      if (len > best.size()) {
        best.clear();
        for (std::size_t k = 0; k < len; ++k) {
          best.emplace_back(i + k, j + k);
        }
      }
      // Goes on right after this start, not after the run, so overlapping runs are tried too.
      from = j + 1;
    }
  }
  return best;
}

// Longest common subsequence: matches need not be adjacent, so a token recognised differently in
// one window does not end the chain. For A B C against A X C, close in time, the pairs are (0,0)
// and (2,2).
std::vector<MatchPair> match_lcs(std::span<const OverlapToken> a, std::span<const OverlapToken> b,
                                 const std::optional<CaseClassMap>& map) {
  std::vector<MatchPair> pairs;
  if (a.empty() || b.empty()) {
    return pairs;
  }
  const std::size_t cols = b.size() + 1;
  // Cell (i, j) holds the best count for the first i tokens of a and j of b. Row and column 0 stay
  // 0 and serve as the base.
  std::vector<std::uint64_t> d((a.size() + 1) * cols, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return d[i * cols + j]; };
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      at(i, j) = tokens_match(a[i - 1], b[j - 1], map) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    }
  }
  std::size_t i = a.size();
  std::size_t j = b.size();
  // Walks back from the full lengths, which yields the pairs last to first. The reversal below is
  // needed because the splice expects rising indices.
  while (i > 0 && j > 0) {
    if (tokens_match(a[i - 1], b[j - 1], map)) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (at(i - 1, j) > at(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::ranges::reverse(pairs);
  return pairs;
}

// Tries the strictest join first and falls back step by step: plain concatenation, one long run,
// scattered matches, then a cut at the middle.
std::vector<TokenRecord> merge_window_pair(const std::vector<TokenRecord>& accumulated,
                                           const std::vector<TokenRecord>& next, const std::optional<WordStartSet>& set,
                                           const std::optional<CaseClassMap>& map, const PairGeometry& geometry) {
  static const WordStartSet kEmpty;
  auto [a, b] = trim_pair_to_margins(accumulated, next, set ? *set : kEmpty, geometry);
  if (a.empty()) {
    return b;
  }
  if (b.empty()) {
    return a;
  }
  const double g = end_of(a.back().frame);
  const double h = time_of(b.front().frame);
  // After trimming the lists no longer overlap in time, so there is nothing to match.
  if (h >= g) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::vector<OverlapToken> oa;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Keeps tokens near the overlap, with 2 seconds to spare because the windows may time the same
    // word differently. The index stored is the position in the trimmed list.
    if (end_of(a[i].frame) > h - kSearchMargin) {
      oa.push_back({a[i], i, time_of(a[i].frame)});
    }
  }
  std::vector<OverlapToken> ob;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (time_of(b[i].frame) < g + kSearchMargin) {
      ob.push_back({b[i], i, time_of(b[i].frame)});
    }
  }
  if (oa.size() < 2 || ob.size() < 2) {
    return cut_at_midpoint(a, b, g, h, set);
  }
  std::vector<MatchPair> pairs = match_longest_run(oa, ob, map);
  // A run covering half of a's overlap tokens, rounded down, is trusted: 3 of 7 is enough. At
  // least two tokens are present here, so the half is at least 1 and the splice never receives an
  // empty run.
  if (pairs.size() >= oa.size() / 2) {
    return splice_at_pairs(pairs, oa, ob, a, b, set);
  }
  pairs = match_lcs(oa, ob, map);
  if (pairs.empty()) {
    return cut_at_midpoint(a, b, g, h, set);
  }
  return splice_at_pairs(pairs, oa, ob, a, b, set);
}

// Compares each word with the last kept one before it, over the whole stream and not just at the
// joins.
std::vector<TokenRecord> drop_seam_case_duplicates(std::vector<TokenRecord> tokens, const Vocabulary& vocab) {
  if (tokens.size() < 2 || !any_text(vocab)) {
    return tokens;
  }
  std::vector<MergeWord> words;
  std::string joined;
  // Must run before the next word is pushed, as it completes words.back() with everything joined
  // so far.
  auto close_word = [&](std::size_t end) {
    MergeWord& w = words.back();
    w.last = end;
    w.text = strip_word(joined);
    if (!joined.empty()) {
      std::size_t start = 0;
      const char32_t c = utf8::decode_before(joined, joined.size(), start);
      w.ends_sentence = c == '.' || c == '?' || c == '!' || c == ':';
    }
    joined.clear();
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view text = text_of(vocab, tokens[i].token);
    // The first token opens a word even without a marker, so every token belongs to exactly one
    // word.
    if (i == 0 || starts_word(text)) {
      if (i > 0) {
        close_word(i);
      }
      words.push_back({i, i, {}, tokens[i].frame, false});
    }
    std::string_view piece = text;
    if (piece.starts_with(kWordMarker)) {
      piece.remove_prefix(kWordMarker.size());
    } else if (piece.starts_with(' ')) {
      piece.remove_prefix(1);
    }
    joined += piece;
  }
  close_word(tokens.size());

  std::vector<bool> kept(words.size(), true);
  std::optional<std::size_t> previous;
  for (std::size_t c = 0; c < words.size(); ++c) {
    if (!previous) {
      previous = c;
      continue;
    }
    const MergeWord& p = words[*previous];
    const MergeWord& w = words[c];
    // An exact repetition counts as real speech and is kept; only a change of case suggests a
    // duplicate. After a sentence end the capital is expected, so "stop." followed by "Stop" keeps
    // both. A gap of 25 frames may still be a duplicate, 26 may not.
    bool distinct = p.text.empty() || w.text.empty() || p.text == w.text || p.ends_sentence ||
                    static_cast<std::int64_t>(w.first_frame) - p.first_frame > kCaseDuplicateFrames;
    std::string lower_w;
    std::string lower_p;
    if (!distinct) {
      lower_w = unicode::to_lower(w.text);
      lower_p = unicode::to_lower(p.text);
      distinct = lower_w != lower_p || !unicode::is_alphabetic(utf8::decode(w.text, 0).cp);
    }
    if (distinct) {
      previous = c;
      continue;
    }
    // The lowercase form survives: "the The" drops the second word, "The the" the first. When the
    // second goes, previous stays, so a third variant is compared with the same kept word.
    if (w.text != lower_w) {
      kept[c] = false;
    } else if (p.text != lower_p) {
      kept[*previous] = false;
      previous = c;
    } else {
      kept[c] = false;
    }
  }
  std::vector<TokenRecord> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (kept[i]) {
      out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(words[i].first),
                 tokens.begin() + static_cast<std::ptrdiff_t>(words[i].last));
    }
  }
  return out;
}

std::vector<TokenRecord> merge_windows(const std::vector<WindowTokens>& windows, std::uint64_t total_samples,
                                       const Vocabulary& vocab, const EngineConfig& config) {
  if (windows.empty()) {
    return {};
  }
  std::vector<TokenRecord> stream = windows.front().tokens;
  const bool several = windows.size() > 1;
  if (several) {
    // Both scan the whole vocabulary, so they are built once for all pairs.
    const std::optional<WordStartSet> set = build_word_start_set(vocab);
    const std::optional<CaseClassMap> map = build_case_class_map(vocab);
    const std::uint64_t left = seconds_to_samples(config.left_context_s);
    // The first window's length is capped lower, by the left context.
    const std::uint64_t first_cap = kPlannedWindowSamples > left ? kPlannedWindowSamples - left : 0;
    for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
      const std::uint64_t start = windows[i].start;
      // A start at or past the end of the audio leaves 0 samples instead of wrapping.
      const std::uint64_t remaining = total_samples > start ? total_samples - start : 0;
      const PairGeometry geometry{&config, start, windows[i + 1].start,
                                  std::min(remaining, i == 0 ? first_cap : kPlannedWindowSamples)};
      // The stream so far is the left side, but the geometry is that of window i alone, the last
      // one merged into it.
      stream = merge_window_pair(stream, windows[i + 1].tokens, set, map, geometry);
    }
  }
  // Splicing can put a slightly earlier frame after a later one. Frames 100, 98, 103 become 100,
  // 100, 103. This comes before the duplicate check, which measures distances between frames.
  for (std::size_t i = 1; i < stream.size(); ++i) {
    stream[i].frame = std::max(stream[i].frame, stream[i - 1].frame);
  }
  // A single window has no joins, so its case repetitions are left as decoded.
  if (!several) {
    return stream;
  }
  return drop_seam_case_duplicates(std::move(stream), vocab);
}

}  // namespace sorvel
