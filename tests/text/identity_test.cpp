// The fast paths of the dictionary stage (cached patterns, interval lookup, length buckets, bucket-mask and
// banded distance with early exit) must give exactly what the plain algorithm gives. The plain forms are
// written out here and compared on a generated corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "text/fuzzy_matcher_internal.hpp"
#include "text/regex_internal.hpp"
#include "text/replacement_internal.hpp"
#include "text/text.hpp"
#include "text/unicode_internal.hpp"

namespace nuvek::text {
namespace {

// Exact stage: a fresh compile per entry and a linear overlap check.
ExactResult plain_exact(std::string_view text, const TextPairs& dict) {
  // Entries are visited by their longest alternative, longest first, through a list of indices.
  // The stable sort keeps dictionary order among equal lengths, which decides which of two equally
  // long entries claims a stretch of text.
  std::vector<std::size_t> order(dict.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return max_alternative_len(dict[a].first) > max_alternative_len(dict[b].first);
  });
  // A claimed stretch of the input as a half-open byte range, with the text that replaces it.
  struct Rec {
    std::size_t s, e;
    std::string repl;
  };
  std::vector<Rec> recs;
  for (std::size_t idx : order) {
    const auto pattern = entry_pattern(dict[idx].first);
    // Entries without a usable alternative, or with a pattern that does not compile, are passed
    // over and do not end the stage.
    if (!pattern) continue;
    const auto re = Regex::compile(*pattern);
    if (!re) continue;
    (void)re->for_each_match(text, [&](std::size_t ms, std::size_t me) {
      // Earlier claims win. Half-open ranges that merely touch, such as 0 to 3 and 3 to 5, do not
      // overlap. The return leaves the callback for this match and does not stop the search.
      for (const Rec& r : recs)
        if (r.s < me && ms < r.e) return;
      recs.push_back({ms, me, dict[idx].second});
    });
  }
  ExactResult out;
  // The records were collected in order of entry length, while the rebuild below walks the text
  // from left to right.
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.s < b.s; });
  // Marks the end of the input already handled. For "x foo y foo" with "foo" replaced, the pieces
  // copied are "x " and " y ", and the mark moves from 0 to 5 to 11.
  std::size_t copied = 0;
  for (const Rec& r : recs) {
    out.text.append(text.substr(copied, r.s - copied));
    // Taken from the output, since the fuzzy stage searches the rewritten text and needs ranges
    // that fit it.
    const std::size_t start = out.text.size();
    out.text += r.repl;
    out.protected_ranges.push_back({start, out.text.size()});
    copied = r.e;
  }
  out.text.append(text.substr(copied));
  return out;
}

// Fuzzy stage: every window scored against every candidate with the full distance.
std::string plain_fuzzy(std::string_view text, const std::vector<FuzzyCandidate>& cands, double threshold,
                        const std::vector<ByteRange>& prot) {
  if (text.empty() || cands.empty()) return std::string(text);
  const auto tokens = word_spans(text);
  std::vector<FuzzyMatch> matches;
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    // A window holds one to three neighbouring tokens, so a spoken form split into several words
    // can match an entry.
    for (std::size_t len = 1; len <= 3; ++len) {
      if (s + len > tokens.size()) break;
      bool hit = false;
      for (std::size_t t = s; t < s + len; ++t)
        for (const ByteRange& r : prot) hit = hit || (r.start < tokens[t].end && tokens[t].start < r.end);
      // Stops this start position altogether: a longer window from the same start would contain
      // the same protected token.
      if (hit) break;
      std::vector<std::string_view> words;
      for (std::size_t t = s; t < s + len; ++t)
        words.push_back(text.substr(tokens[t].start, tokens[t].end - tokens[t].start));
      const std::string key = normalize_phrase(words);
      // Moves on to the next length instead of stopping, because a window that begins with "..."
      // may still gain letters from the token after it.
      if (key.empty()) continue;
      std::optional<std::pair<double, std::size_t>> win;
      for (std::size_t c = 0; c < cands.size(); ++c) {
        const auto m = fuzzy_best_match(key, cands[c], threshold);
        // The strict comparison keeps the earlier candidate when two score the same.
        if (m && (!win || m->score < win->first)) win = {{m->score, c}};
      }
      // The stored words are views into the text, so the text must outlive the matches. At most
      // one match is kept per window.
      if (win) matches.push_back(FuzzyMatch{words, s, len, win->first, win->second});
    }
  }
  // The windows handed over can still overlap; settling between them is left to this function.
  return apply_fuzzy_matches(text, tokens, std::move(matches), cands);
}

// Exact replacement runs first, and its text and ranges go on together: the ranges fit that text
// and not the original one.
std::string plain_apply_dictionary(std::string_view text, const TextPairs& dict, double threshold, bool fuzzy) {
  if (dict.empty()) return std::string(text);
  ExactResult exact = plain_exact(text, dict);
  if (!fuzzy) return exact.text;
  const auto cands = build_fuzzy_candidates(dict);
  if (cands.empty()) return exact.text;
  return plain_fuzzy(exact.text, cands, threshold, exact.protected_ranges);
}

// A xorshift generator with a fixed seed, so a failing round comes back when the test is run
// again. The state must not be zero: shifts and exclusive-ors of zero give zero for ever.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // The bound must be at least 1, as it is used as a divisor. The result lies between 0 and n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Close pairs such as cat and cab, Robert and Rupert or naïve and naive give the fuzzy stage near
// misses. Words with dots, signs or brackets test the word borders, and the multi-byte ones test
// lengths counted in characters.
const std::vector<std::string> kVocab = {"kubernetes",
                                         "docker",
                                         "postgres",
                                         "new",
                                         "york",
                                         "city",
                                         "deploy",
                                         "the",
                                         "to",
                                         "cat",
                                         "cab",
                                         "Robert",
                                         "Rupert",
                                         "straße",
                                         "café",
                                         "naïve",
                                         "Köln",
                                         "東京",
                                         "e\xCC\x81t\xC3\xA9",
                                         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                         "gonna",
                                         "going",
                                         "dr.",
                                         "a.b",
                                         "x+y",
                                         "$5",
                                         "...",
                                         "(hello)",
                                         "don't",
                                         "über",
                                         "ÉCOLE",
                                         "naive",
                                         "stop",
                                         "\xC5\xBFtop" /* long s folds onto s */,
                                         "kelvin",
                                         "\xE2\x84\xAA"
                                         "elvin" /* Kelvin sign */};

// Makes one small slip of the tongue or key. Non-ASCII words pass through unchanged, because an
// edit at a random byte could split a character. One draw in five also leaves an ASCII word as it
// is.
std::string mutate(Rng& rng, std::string w) {
  if (w.empty() || !uni::is_ascii(w)) return w;
  switch (rng.below(5)) {
    case 0: w.erase(rng.below(w.size()), 1); break;
    // The added 1 lets the new letter land after the last one.
    case 1: w.insert(rng.below(w.size() + 1), 1, static_cast<char>('a' + rng.below(26))); break;
    case 2: w[rng.below(w.size())] = static_cast<char>('a' + rng.below(26)); break;
    case 3:
      // The cast to unsigned char matters because toupper is undefined for negative values other
      // than EOF.
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    default: break;
  }
  return w;
}

std::string random_word(Rng& rng, bool ascii_only = false) {
  std::string w;
  // Draws again until the word fits the ASCII condition; the vocabulary must therefore keep at
  // least one ASCII word.
  do w = kVocab[rng.below(kVocab.size())];
  while (ascii_only && !uni::is_ascii(w));
  w = mutate(rng, w);
  // About one word in six gets a closing mark and one in twelve an opening bracket, so affixes
  // have to be split off and put back.
  if (rng.below(6) == 0) w += std::string(1, ",.;!?"[rng.below(5)]);
  if (rng.below(12) == 0) w = "(" + w;
  return w;
}

TEST(DictionaryIdentity, FastFormEqualsPlainFormOnGeneratedCorpus) {
  Rng rng{0x1234567890ABCDEFull};
  const double thresholds[] = {0.1, 0.2, 0.35, 0.5, 0.8, 1.0};
  std::size_t changed = 0;
  for (int round = 0; round < 300; ++round) {
    TextPairs dict;
    // Between 1 and 12 entries, so the dictionary is never empty here.
    const std::size_t entries = 1 + rng.below(12);
    for (std::size_t e = 0; e < entries; ++e) {
      std::string text = random_word(rng);
      if (rng.below(3) == 0) text += " " + random_word(rng);
      if (rng.below(4) == 0) text += "|" + random_word(rng);
      // Replaces the whole entry with a bare separator about once in ten, which mixes entries that
      // must do nothing among real ones.
      if (rng.below(10) == 0) text = "|";
      dict.emplace_back(text, mutate(rng, kVocab[rng.below(kVocab.size())]));
    }
    std::string input;
    // Zero is possible, so empty input is compared as well.
    const std::size_t words = rng.below(40);
    for (std::size_t w = 0; w < words; ++w) {
      // Doubled spaces and line breaks are mixed in because the separators must survive while
      // words around them are replaced.
      if (w) input += rng.below(15) == 0 ? "  " : (rng.below(20) == 0 ? "\n" : " ");
      input += random_word(rng, round % 2 == 0);  // ASCII-only texts take the exact stage's substring filter
    }
    const double thr = thresholds[rng.below(std::size(thresholds))];
    const std::string fast = apply_dictionary(input, dict, thr, true);
    ASSERT_EQ(fast, plain_apply_dictionary(input, dict, thr, true)) << "round " << round << " input '" << input << "'";
    // The same input without the fuzzy stage, which checks the exact stage on its own.
    ASSERT_EQ(apply_dictionary(input, dict, thr, false), plain_apply_dictionary(input, dict, thr, false));
    changed += fast != input;
  }
  EXPECT_GT(changed, 100u);  // the corpus exercises replacements, not just pass-through
}

TEST(DictionaryIdentity, BoundedDistanceIsExactWithinItsCap) {
  Rng rng{42};
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 11 with just four symbols, so equal elements are frequent and the
    // distances spread widely.
    std::vector<std::uint64_t> a(rng.below(12)), b(rng.below(12));
    for (auto& x : a) x = rng.below(4);
    for (auto& x : b) x = rng.below(4);
    std::string sa, sb;
    // Each number maps to its own letter, so the distance between the strings equals the distance
    // between the number sequences.
    for (auto x : a) sa.push_back(static_cast<char>('a' + x));
    for (auto x : b) sb.push_back(static_cast<char>('a' + x));
    const std::size_t full = edit_distance(sa, sb);
    // The cap runs from 0 to 12 while the distance cannot exceed 11, so rounds fall on both sides
    // of the cap.
    const std::size_t cap = rng.below(13);
    const std::size_t got = bounded_edit_distance(a.data(), a.size(), b.data(), b.size(), cap);
    // Beyond the cap any larger value will do. With a true distance of 5 and a cap of 3, both 4
    // and 5 are accepted, since an early exit need not know the exact figure.
    if (full <= cap)
      ASSERT_EQ(got, full) << sa << " / " << sb << " cap " << cap;
    else
      ASSERT_GT(got, cap) << sa << " / " << sb << " cap " << cap;
  }
}

}  // namespace
}  // namespace nuvek::text
