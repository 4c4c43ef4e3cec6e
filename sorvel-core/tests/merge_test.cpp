// Merging of window streams: trimming, alignment, splicing, the monotonic pass and the case clean-up.

#include "merge.hpp"

#include "test_vocab.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvel {
namespace {

using namespace testvocab;
using Tokens = std::vector<TokenRecord>;

// The probability is the same for all records, so comparing whole records comes down to id, frame
// and duration.
TokenRecord tk(std::uint32_t id, std::int32_t frame, std::int32_t duration = 1) { return {id, frame, duration, 0.9F}; }

// Drops frames and durations, so tables that compare through it check which tokens survive and in
// what order, not their timing.
std::vector<std::uint32_t> ids(const Tokens& t) {
  std::vector<std::uint32_t> out;
  for (const auto& r : t) {
    out.push_back(r.token);
  }
  return out;
}

const EngineConfig kConfig = EngineConfig::with_window_threads(1);

/// Window i starts at frame 1000 and is a full window: tokens after frame 1324 are trimmed off the accumulated
/// side. Window i + 1 starts at frame 1236: tokens ending before frame 1249 are trimmed off the next side.
const PairGeometry kGeometry{&kConfig, 1000 * 1280, 1236 * 1280, 478720};

// The set and the map are built once, on the first call, and reused for all rows. Frames in the
// rows count from the start of the recording, not of the window: the first window covers 478720 /
// 1280 = 374 frames and so ends at frame 1374, past the 1324 trim point.
Tokens merge_pair(const Tokens& a, const Tokens& b) {
  static const auto set = build_word_start_set(vocab());
  static const auto map = build_case_class_map(vocab());
  return merge_window_pair(a, b, set, map, kGeometry);
}

// The tables treat these as tokens that open a word and the c ids below as pieces that continue
// one, so m, c0 is a single word. That is why trimming c0 at frame 1326 also removes the o before
// it.
constexpr std::uint32_t m = kWord, o = kWord + 1, p = kWord + 2, q = kWord + 3, r = kWord + 4, s = kWord + 5,
                        x = kWord + 6, y = kWord + 7, n = kWord + 8, k = kWord + 9;
constexpr std::uint32_t c0 = kPiece, c1 = kPiece + 1, c2 = kPiece + 2, c3 = kPiece + 3;

TEST(WindowMerge, PairTable) {
  struct Case {
    std::string name;
    Tokens a;
    Tokens b;
    std::vector<std::uint32_t> expected;
  };
  // In the midpoint row the cut falls between p at 1290 and o at 1300, so both go: o lies after it
  // on the accumulated side and p before it on the next side. In the two run rows the same match
  // p, q counts as half of four accumulated tokens but not of six; the first then follows the next
  // side (x), the second keeps the accumulated r because the gaps are equally long.
  const std::vector<Case> cases{
      {"next window trimmed away: the accumulated stream as trimmed",
       {tk(m, 1300), tk(o, 1320), tk(p, 1330)},
       {tk(q, 1240), tk(r, 1245, 3)},
       {m, o}},
      {"trim backs up to the start of a word cut by the threshold", {tk(m, 1300), tk(o, 1320), tk(c0, 1326)}, {}, {m}},
      {"accumulated trimmed to nothing: the trimmed next stream",
       {tk(m, 1330)},
       {tk(o, 1240, 2), tk(p, 1250), tk(q, 1260)},
       {p, q}},
      {"next side starts at the next word after the threshold", {}, {tk(o, 1240, 2), tk(c0, 1250), tk(p, 1255)}, {p}},
      {"streams that do not overlap in time are concatenated",
       {tk(m, 1200), tk(o, 1210)},
       {tk(p, 1260), tk(q, 1270)},
       {m, o, p, q}},
      {"an overlap list of one entry: midpoint cut", {tk(m, 1200), tk(o, 1300)}, {tk(p, 1290), tk(q, 1310)}, {m, q}},
      {"a run of half the accumulated overlap is taken without the subsequence matcher",
       {tk(p, 1250), tk(q, 1255), tk(r, 1260), tk(s, 1265)},
       {tk(p, 1250), tk(q, 1255), tk(x, 1257), tk(s, 1265)},
       {p, q, x, s}},
      {"a shorter run: the subsequence matcher decides",
       {tk(m, 1240), tk(o, 1245), tk(p, 1250), tk(q, 1255), tk(r, 1260), tk(s, 1265)},
       {tk(p, 1250), tk(q, 1255), tk(x, 1257), tk(s, 1265)},
       {m, o, p, q, r, s}},
      {"gaps of equal length between matches: the accumulated side's tokens",
       {tk(m, 1250), tk(o, 1252), tk(p, 1256), tk(r, 1260), tk(s, 1264)},
       {tk(p, 1256), tk(x, 1260), tk(s, 1264)},
       {m, o, p, r, s}},
      {"a longer gap on the next side wins",
       {tk(m, 1250), tk(o, 1252), tk(p, 1256), tk(r, 1260), tk(s, 1266)},
       {tk(p, 1256), tk(x, 1259), tk(y, 1262), tk(s, 1266)},
       {m, o, p, x, y, s}},
      {"the word straddling the last match is taken whole from the next window",
       {tk(m, 1250), tk(p, 1255), tk(q, 1260)},
       {tk(p, 1255), tk(q, 1260), tk(c1, 1264), tk(n, 1270)},
       {m, p, q, c1, n}},
      {"no word start before the last match: the accumulated pieces, then the next word",
       {tk(m, 1250), tk(c0, 1255), tk(c2, 1260), tk(c3, 1262), tk(k, 1266)},
       {tk(c0, 1255), tk(c2, 1260), tk(c1, 1264), tk(n, 1270)},
       {m, c0, c2, c3, n}},
      // without the case classes only q would match and the piece c1 of the next side would be lost
      {"case variants align like equal tokens",
       {tk(m, 1240), tk(o, 1245), tk(WordCap, 1250), tk(q, 1255)},
       {tk(WordLow, 1250), tk(c1, 1252), tk(q, 1255), tk(r, 1262)},
       {m, o, WordCap, c1, q, r}},
  };
  for (const Case& c : cases) {
    // The row name is the only clue to a failing case, because the loop goes on after a mismatch.
    EXPECT_EQ(ids(merge_pair(c.a, c.b)), c.expected) << c.name;
  }
}

TEST(WindowMerge, TokenMatchTable) {
  const auto map = build_case_class_map(vocab());
  struct Case {
    std::string name;
    std::uint32_t a;
    double ta;
    std::uint32_t b;
    double tb;
    bool with_map;
    bool expected;
  };
  // 10.0 and 11.0 are exact in binary, so the row one second apart really tests the boundary: the
  // time difference must be strictly below 1.0.
  const std::vector<Case> cases{
      {"same id, close", p, 10.0, p, 10.5, true, true},
      {"same id exactly 1.0 s apart", p, 10.0, p, 11.0, true, false},
      {"same id, no map needed", p, 10.0, p, 10.9, false, true},
      {"case variants under 1 s", WordCap, 10.0, WordLow, 10.96, true, true},
      {"case variants 1.2 s apart", WordCap, 10.0, WordUpper, 11.2, true, false},
      {"case variants without the map", WordCap, 10.0, WordLow, 10.0, false, false},
      {"different texts never match", p, 10.0, q, 10.0, true, false},
  };
  for (const Case& c : cases) {
    // Both frames are 0 while the times differ, so a match has to be decided by the seconds passed
    // in, not by the token's frame.
    const OverlapToken a{tk(c.a, 0), 0, c.ta};
    const OverlapToken b{tk(c.b, 0), 0, c.tb};
    EXPECT_EQ(tokens_match(a, b, c.with_map ? map : std::nullopt), c.expected) << c.name;
  }
}

TEST(WindowMerge, WordStartSetAndCaseClasses) {
  const auto set = build_word_start_set(vocab());
  ASSERT_TRUE(set.has_value());
  // Punctuation counts as a word start, so a cut may fall right before a comma or a full stop. Ids
  // without usable text do not.
  for (std::uint32_t id : {WordCap, Comma, Stop, Dash, Marker, kWord}) {
    EXPECT_TRUE(set->contains(id)) << id;
  }
  for (std::uint32_t id : {Unk, NoText, Empty, kPiece}) {
    EXPECT_FALSE(set->contains(id)) << id;
  }
  const auto map = build_case_class_map(vocab());
  ASSERT_TRUE(map.has_value());
  // the representative is the id whose text is the lower-case key
  EXPECT_EQ(map->at(WordCap), WordLow);
  // Both capitalised spellings lead to the same representative, so comparing two mapped ids is
  // enough to see a case variant.
  EXPECT_EQ(map->at(WordUpper), WordLow);
  EXPECT_EQ(map->at(WordLow), WordLow);
  // Ids can be absent from the map, so a lookup has to allow for that: at() throws on a missing
  // key.
  EXPECT_FALSE(map->contains(kWord));

  // A vocabulary without any text gives nullopt rather than an empty container. tokens_match
  // accepts that and then compares ids alone.
  const Vocabulary blank{std::vector<std::optional<std::string>>(kVocabSize)};
  EXPECT_FALSE(build_word_start_set(blank).has_value());
  EXPECT_FALSE(build_case_class_map(blank).has_value());
}

TEST(WindowMerge, LcsPrefersTheNextSideOnTies) {
  // OA = [p, q], OB = [q, p]: one pair either way; a tie steps the next side back, so (q, q) is kept
  const std::vector<OverlapToken> a{{tk(p, 0), 0, 1.0}, {tk(q, 0), 1, 1.1}};
  const std::vector<OverlapToken> b{{tk(q, 0), 0, 1.0}, {tk(p, 0), 1, 1.1}};
  // A pair holds the index in the first list, then in the second. The p pair and the q pair cross,
  // so an ordered alignment can hold just one of them.
  EXPECT_EQ(match_lcs(a, b, std::nullopt), (std::vector<MatchPair>{{1, 0}}));
  EXPECT_TRUE(match_lcs({}, b, std::nullopt).empty());
}

TEST(WindowMerge, WindowsTable) {
  struct Case {
    std::string name;
    std::vector<WindowTokens> windows;
    std::uint64_t total;
    Tokens expected;
  };
  // A window lists its tokens, start and end sample, then whether it is the first and the last.
  // The second window starts at 253440 / 1280 = frame 198. In the seam row WordCap ends before
  // WordLow begins at 262, so the streams are simply joined and both spellings reach the clean-up,
  // which drops the earlier one.
  const std::vector<Case> cases{
      {"no windows", {}, 960000, {}},
      {"one window: only the monotonic pass, no case clean-up",
       {{{tk(WordCap, 5), tk(WordLow, 3), tk(m, 7)}, 0, 430080, true, true}},
       430080,
       {tk(WordCap, 5), tk(WordLow, 5), tk(m, 7)}},
      // first window [0, 430080): trimmed after frame 286; second from frame 198: trimmed before 211. The
      // subsequence matcher takes the next side's longer gap, whose frames lie before the matched token's.
      {"frames that decrease after splicing are raised",
       {{{tk(m, 250), tk(o, 252), tk(p, 260), tk(s, 280)}, 0, 430080, true, false},
        {{tk(p, 260), tk(x, 255), tk(y, 256), tk(s, 280)}, 253440, 732160, false, true}},
       732160,
       {tk(m, 250), tk(o, 252), tk(p, 260), tk(x, 260), tk(y, 260), tk(s, 280)}},
      {"a case duplicate at the seam is dropped after merging",
       {{{tk(m, 240), tk(WordCap, 250)}, 0, 430080, true, false},
        {{tk(WordLow, 262), tk(n, 270)}, 253440, 732160, false, true}},
       732160,
       {tk(m, 240), tk(WordLow, 262), tk(n, 270)}},
  };
  for (const Case& c : cases) {
    // Whole records are compared here, so a frame that was raised must show its new value: 3 after
    // 5 becomes 5.
    EXPECT_EQ(merge_windows(c.windows, c.total, vocab(), kConfig), c.expected) << c.name;
  }
}

TEST(WindowMerge, CaseDuplicateTable) {
  struct Case {
    std::string name;
    Tokens tokens;
    std::vector<std::uint32_t> expected;
  };
  // Lower case beats capitalised, and all capitals beat capitalised, whichever comes first.
  // Distance is taken between first frames, and 25 still counts as a duplicate. With three
  // spellings in a row the survivor of one comparison meets the next word: WordCap falls to
  // WordLow, which then outlasts WordUpper. The dash row keeps everything because the two
  // spellings are no longer neighbours.
  const std::vector<Case> cases{
      {"capitalised then lower case: the lower-case word stays", {tk(WordCap, 100), tk(WordLow, 110)}, {WordLow}},
      {"lower case then capitalised: the lower-case word stays", {tk(WordLow, 100), tk(WordCap, 110)}, {WordLow}},
      {"all capitals then capitalised: the capitals stay", {tk(WordUpper, 100), tk(WordCap, 110)}, {WordUpper}},
      {"byte-equal words both stay", {tk(WordLow, 100), tk(WordLow, 110)}, {WordLow, WordLow}},
      {"after a full stop both stay", {tk(WordCap, 100), tk(Stop, 101), tk(WordLow, 110)}, {WordCap, Stop, WordLow}},
      {"first frames 26 apart: both stay", {tk(WordCap, 100), tk(WordLow, 126)}, {WordCap, WordLow}},
      {"first frames 25 apart: a duplicate", {tk(WordCap, 100), tk(WordLow, 125)}, {WordLow}},
      {"capitalised, lower, capitals: only the lower-case word",
       {tk(WordCap, 100), tk(WordLow, 110), tk(WordUpper, 120)},
       {WordLow}},
      {"the dropped word takes its comma with it", {tk(WordCap, 100), tk(Comma, 101), tk(WordLow, 110)}, {WordLow}},
      {"a punctuation word is compared with, never dropped",
       {tk(WordCap, 100), tk(Dash, 102), tk(WordLow, 104)},
       {WordCap, Dash, WordLow}},
      {"different words stay", {tk(m, 100), tk(o, 101)}, {m, o}},
      {"one token", {tk(WordCap, 100)}, {WordCap}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(drop_seam_case_duplicates(c.tokens, vocab())), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sorvel
