// Seam repair: which gaps are examined, which windows are decoded again, and what is inserted.

#include "seam.hpp"

#include "fake_model.hpp"
#include "scripted_audio.hpp"
#include "test_vocab.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace sorvel {
namespace {

using namespace testvocab;
using Tokens = std::vector<TokenRecord>;

TokenRecord seam_tk(std::uint32_t id, std::int32_t frame, std::int32_t duration = 2, float prob = 1.0F) {
  return {id, frame, duration, prob};
}

std::vector<std::uint32_t> seam_ids(const Tokens& t) {
  std::vector<std::uint32_t> out;
  for (const auto& r : t) {
    out.push_back(r.token);
  }
  return out;
}

/// A window decoder over the fake parts and the small test vocabulary.
struct Rig {
  const fake::Encoder* encoder = nullptr;
  const fake::Joint* joint = nullptr;
  std::unique_ptr<WindowDecoder> decoder;
  EngineConfig config = EngineConfig::with_window_threads(1);

  explicit Rig(EngineConfig c = EngineConfig::with_window_threads(1)) : config(c) {
    ModelGraphs g = fake::graphs(&encoder, &joint);
    decoder = std::make_unique<WindowDecoder>(config, std::shared_ptr<const Encoder>(std::move(g.encoder)),
                                              std::shared_ptr<const Decoder>(std::move(g.decoder)),
                                              std::shared_ptr<const Joint>(std::move(g.joint)),
                                              std::make_shared<const Vocabulary>(vocab()));
  }
  std::expected<Tokens, TranscribeError> repair(Tokens tokens, const std::vector<float>& audio) {
    return repair_seams(std::move(tokens), audio, *decoder, vocab(), config, std::nullopt);
  }
};

void murmur(std::vector<float>& audio, std::size_t from, std::size_t to) {
  for (std::size_t f = from; f < to; ++f) {
    scripted::put_murmur(audio, f);
  }
}

TEST(SeamRepair, MinimumGapAndVoicedTime) {
  struct GapCase {
    double seconds;
    std::int32_t frames;
  };
  for (const GapCase& c : std::vector<GapCase>{
           {1.5, 18}, {0.1, 6}, {0.5, 6}, {0.16, 6}, {-3.0, 6}, {std::nan(""), 6}, {2.0, 25}, {1e30, 2147483647}}) {
    EXPECT_EQ(seam_min_gap_frames(c.seconds), c.frames) << c.seconds;
  }

  std::vector<float> audio(20 * 1280, 0.0F);
  for (std::size_t i = 0; i < 7 * 1280; ++i) {
    audio[i] = 0.01F;  // RMS 0.01 > 0.008
  }
  std::fill(audio.begin() + 10 * 1280, audio.begin() + 11 * 1280, 0.007F);  // RMS 0.007: not voiced
  struct VoicedCase {
    std::string name;
    std::size_t start;
    std::size_t end;
    double seconds;
  };
  const std::vector<VoicedCase> cases{
      {"seven voiced frames", 0, 20 * 1280, 0.56},
      {"six voiced frames", 1280, 20 * 1280, 0.48},
      {"a trailing part frame is ignored", 0, 7 * 1280 - 1, 0.48},
      {"shorter than a frame", 0, 1279, 0.0},
      {"past the end: measured up to the last sample", 6 * 1280, 1000 * 1280, 0.08},
      {"empty range", 500, 500, 0.0},
      {"start past the end", 30 * 1280, 40 * 1280, 0.0},
  };
  for (const VoicedCase& c : cases) {
    EXPECT_NEAR(voiced_seconds(audio, c.start, c.end), c.seconds, 1e-9) << c.name;
  }
}

TEST(SeamRepair, TokenTextRules) {
  struct Case {
    std::uint32_t a;
    std::uint32_t b;
    bool equivalent;
  };
  for (const Case& c : std::vector<Case>{{WordCap, WordLow, true},
                                         {WordUpper, WordCap, true},
                                         {kWord, kWord, true},
                                         {NoText, NoText, true},
                                         {kWord, kWord + 1, false},
                                         {NoText, Empty, false},
                                         {Empty, WordLow, false},
                                         {9000, WordLow, false}}) {
    EXPECT_EQ(tokens_equivalent(c.a, c.b, vocab()), c.equivalent) << c.a << " " << c.b;
  }
  for (std::uint32_t id : {Comma, Stop, Dash, Marker}) {
    EXPECT_TRUE(is_punct_or_symbol_token(id, vocab())) << id;
  }
  for (std::uint32_t id : {WordCap, kPiece, NoText, Empty, 9000U}) {
    EXPECT_FALSE(is_punct_or_symbol_token(id, vocab())) << id;
  }
}

TEST(SeamRepair, SpliceTable) {
  const auto set = build_word_start_set(vocab());
  const TokenRecord left = seam_tk(kWord, 10);
  const TokenRecord right = seam_tk(kWord + 1, 40);
  struct Case {
    std::string name;
    Tokens decoded;
    bool with_set;
    std::vector<std::uint32_t> expected;
  };
  const std::uint32_t a = kWord + 10, b = kWord + 11;
  const std::vector<Case> cases{
      {"tokens at K and at J - 1 stay out",
       {seam_tk(a, 12), seam_tk(b, 13), seam_tk(a, 38), seam_tk(b, 39)},
       true,
       {b, a}},
      {"the tail of a split word is lost",
       {seam_tk(kPiece, 14), seam_tk(kPiece + 1, 16), seam_tk(a, 20), seam_tk(kPiece + 2, 22)},
       true,
       {a, kPiece + 2}},
      {"without a word-start set pieces are kept", {seam_tk(kPiece, 14), seam_tk(a, 20)}, false, {kPiece, a}},
      {"a repeat of the left anchor within 6 frames goes", {seam_tk(kWord, 16), seam_tk(a, 20)}, true, {a}},
      {"a repeat of the left anchor 7 frames away stays", {seam_tk(kWord, 17), seam_tk(a, 20)}, true, {kWord, a}},
      {"a repeat of the right anchor within 6 frames goes", {seam_tk(a, 20), seam_tk(kWord + 1, 34)}, true, {a}},
      {"punctuation only: nothing", {seam_tk(Comma, 20), seam_tk(Stop, 24)}, true, {}},
      {"leading punctuation is skipped", {seam_tk(Comma, 20), seam_tk(a, 24)}, true, {a}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seam_ids(splice_seam_tokens(c.decoded, 12, 40, left, right, c.with_set ? set : std::nullopt, vocab())),
              c.expected)
        << c.name;
  }
  const TokenRecord cap = seam_tk(WordCap, 10);
  EXPECT_TRUE(splice_seam_tokens(Tokens{seam_tk(WordLow, 15)}, 12, 40, cap, right, set, vocab()).empty())
      << "a case variant of the anchor is a repeat";
}

TEST(SeamRepair, NothingToDo) {
  std::vector<float> audio(320000, 0.0F);
  murmur(audio, 0, 250);
  EngineConfig off = EngineConfig::with_window_threads(1);
  off.seam_repair = false;
  Rig rig_off(off);
  const Tokens two{seam_tk(kWord, 10), seam_tk(kWord + 1, 100)};
  EXPECT_EQ(rig_off.repair(two, audio).value(), two);
  Rig rig;
  EXPECT_EQ(rig.repair({}, audio).value(), Tokens{});
  EXPECT_EQ(rig.repair({seam_tk(kWord, 10)}, audio).value(), Tokens{seam_tk(kWord, 10)});
  EXPECT_EQ(rig_off.encoder->runs + rig.encoder->runs, 0U);
}

/// 20 s: tokens at 10 and 50 in the merged list; the audio also says two words at 25 and 30, over murmur.
std::vector<float> gap_audio(std::size_t murmur_frames = 13) {
  std::vector<float> audio(320000, 0.0F);
  murmur(audio, 12, 12 + murmur_frames);
  scripted::put_token(audio, 10, kWord, 2, 0);
  scripted::put_token(audio, 25, kWord + 4, 2, 0);
  scripted::put_token(audio, 30, kWord + 6, 2, 0);
  scripted::put_token(audio, 50, kWord + 2, 2, 0);
  return audio;
}

TEST(SeamRepair, VoicedThreshold) {
  struct Case {
    std::string name;
    std::int32_t next_frame;  // the gap is [12, next_frame)
    std::size_t murmur_frames;
    bool repaired;
  };
  // voiced frames: the murmur plus the two words' 4 frames
  const std::vector<Case> cases{
      {"gap of 38 frames with 17 voiced frames", 50, 13, true},
      {"7 voiced frames are enough", 50, 3, true},
      {"6 voiced frames are not", 50, 2, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Tokens merged{seam_tk(kWord, 10), seam_tk(kWord + 2, c.next_frame)};
    auto out = rig.repair(merged, gap_audio(c.murmur_frames));
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->size() > 2, c.repaired) << c.name;
  }
}

TEST(SeamRepair, MinimumGapBoundary) {
  // tokens end at 12; the next starts at 30 (gap 18) or 29 (gap 17); the word at 25 is inside both
  std::vector<float> audio(320000, 0.0F);
  murmur(audio, 12, 29);
  scripted::put_token(audio, 10, kWord, 2, 0);
  scripted::put_token(audio, 25, kWord + 4, 1, 0);
  for (auto [next, repaired] : {std::pair{30, true}, std::pair{29, false}}) {
    Rig rig;
    auto out = rig.repair({seam_tk(kWord, 10), seam_tk(kWord + 2, next)}, audio);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size() == 3, repaired) << next;
    EXPECT_EQ(rig.encoder->runs > 0, repaired) << next;
  }
}

TEST(SeamRepair, InsertsTheWordsFoundInTheGap) {
  Rig rig;
  auto out = rig.repair({seam_tk(kWord, 10), seam_tk(kWord + 2, 50)}, gap_audio());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(*out, (Tokens{seam_tk(kWord, 10), seam_tk(kWord + 4, 25), seam_tk(kWord + 6, 30), seam_tk(kWord + 2, 50)}));
  // the first start (the gap's own) found them: the recording is shorter than a window, so it is decoded whole
  EXPECT_EQ(rig.encoder->lengths, std::vector<std::size_t>{320000});
}

TEST(SeamRepair, InsertedTokensFollowExistingOnesOfTheSameFrame) {
  std::vector<float> audio(320000, 0.0F);
  murmur(audio, 11, 30);
  scripted::put_token(audio, 30, kWord + 8, 1, 0);
  // an out-of-order merged list: the token at frame 30 comes after the one at 40
  Rig rig;
  auto out = rig.repair({seam_tk(kWord, 10, 1), seam_tk(kWord + 2, 40), seam_tk(kWord + 3, 30)}, audio);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(seam_ids(*out), (std::vector<std::uint32_t>{kWord, kWord + 3, kWord + 8, kWord + 2}));
}

TEST(SeamRepair, TriesTheCentredWindowWhenTheFirstFindsNothing) {
  // 60 s plus 700 samples: a gap start beyond N - 478720 is lowered to 481280 (frame 376), a multiple of 1280,
  // so that window still holds 478720 samples
  const std::size_t n = 960700;
  struct Case {
    std::string name;
    bool first_deaf;
    bool centred_deaf;
    std::vector<std::size_t> lengths;
    std::size_t tokens;
  };
  const std::vector<Case> cases{
      {"the first start finds the words", false, false, {478720}, 4},
      {"the centred start is tried next", true, false, {478720, 478720}, 4},
      {"neither finds anything", true, true, {478720, 478720}, 2},
  };
  for (const Case& c : cases) {
    std::vector<float> audio(n, 0.0F);
    murmur(audio, 402, 420);
    scripted::put_token(audio, 400, kWord, 2, 0);
    scripted::put_token(audio, 420, kWord + 4, 2, 0);
    scripted::put_token(audio, 425, kWord + 6, 2, 0);
    scripted::put_token(audio, 445, kWord + 2, 2, 0);
    // first start: min(960700 - 478720, 402 * 1280) on the hop grid = frame 376; centred start:
    // (402 * 1280 + 445 * 1280) / 2 - 239360 = 302720, on the grid frame 236
    if (c.first_deaf) {
      audio[376 * 1280 + 3] = fake::kDeafMark;
    }
    if (c.centred_deaf) {
      audio[236 * 1280 + 3] = fake::kDeafMark;
    }
    Rig rig;
    auto out = rig.repair({seam_tk(kWord, 400), seam_tk(kWord + 2, 445)}, audio);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->size(), c.tokens) << c.name;
    EXPECT_EQ(rig.encoder->lengths, c.lengths) << c.name;
  }
}

TEST(SeamRepair, AGapIsTriedOncePerRecording) {
  // gap A (frames 402..445) finds nothing from either start; gap B (frames 102..145) finds a word. The second
  // pass does not try gap A again.
  std::vector<float> audio(960700, 0.0F);
  murmur(audio, 402, 420);
  murmur(audio, 102, 120);
  for (auto [frame, id] :
       {std::pair{100, kWord}, {125, kWord + 4}, {145, kWord + 1}, {400, kWord + 6}, {445, kWord + 7}}) {
    scripted::put_token(audio, static_cast<std::size_t>(frame), id, 2, 0);
  }
  audio[376 * 1280 + 3] = fake::kDeafMark;
  audio[236 * 1280 + 3] = fake::kDeafMark;
  Rig rig;
  auto out = rig.repair(
      {seam_tk(kWord, 100), seam_tk(kWord + 1, 145), seam_tk(kWord + 6, 400), seam_tk(kWord + 7, 445)}, audio);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(seam_ids(*out), (std::vector<std::uint32_t>{kWord, kWord + 4, kWord + 1, kWord + 6, kWord + 7}));
  EXPECT_EQ(rig.encoder->runs, 3U);  // gap B once, gap A twice, nothing in the second pass
}

// Repair windows with the same start are one window: decoded once per call and walked only as far as the gaps
// read. The tokens are what decoding every attempt's window whole gives; the windows run are fewer.
TEST(SeamRepair, AWindowIsDecodedOnceAndWalkedOnlyAsFarAsTheGapsRead) {
  struct Case {
    std::string name;
    std::size_t samples;
    std::function<void(std::vector<float>&)> say;  // the words in the audio besides the merged ones
    Tokens merged;
    Tokens expected;
    std::vector<std::size_t> lengths;  // the windows the encoder ran, in order
    std::optional<std::size_t> joint_steps;
  };
  auto word = [](std::vector<float>& audio, std::size_t frame, std::uint32_t id) {
    scripted::put_token(audio, frame, id, 2, 0);
  };
  // Every gap's first start lies after N - 478720 and is lowered to frame 376: one window for both gaps, walked
  // up to the second gap's end, frame 544 (every frame from 376 on once, less the 7 the words span).
  const Case end_window{
      "starts in the last 29.92 s share the last full window",
      960700,
      [&](std::vector<float>& a) {
        murmur(a, 402, 420);
        murmur(a, 502, 520);
        word(a, 420, kWord + 4);
        word(a, 425, kWord + 6);
        word(a, 520, kWord + 14);
        word(a, 525, kWord + 16);
      },
      {seam_tk(kWord, 400), seam_tk(kWord + 2, 445), seam_tk(kWord + 10, 500), seam_tk(kWord + 12, 545)},
      {seam_tk(kWord, 400), seam_tk(kWord + 4, 420), seam_tk(kWord + 6, 425), seam_tk(kWord + 2, 445),
       seam_tk(kWord + 10, 500), seam_tk(kWord + 14, 520), seam_tk(kWord + 16, 525), seam_tk(kWord + 12, 545)},
      {478720},
      (544 - 376) - 7};
  // Two gaps in the first 10 s, at frames 22 to 45 and 112 to 135, each with one word of the audio missing.
  const Tokens early_gaps{seam_tk(kWord, 20), seam_tk(kWord + 2, 45), seam_tk(kWord + 10, 110),
                          seam_tk(kWord + 12, 135)};
  const Tokens early_gaps_repaired{seam_tk(kWord, 20),       seam_tk(kWord + 4, 30),   seam_tk(kWord + 2, 45),
                                   seam_tk(kWord + 10, 110), seam_tk(kWord + 14, 120), seam_tk(kWord + 12, 135)};
  // Both gaps' own starts hear nothing; their centred starts lie before the recording and become 0.
  const Case start_window{"centred starts in the first 15 s share the window at 0",
                          960700,
                          [&](std::vector<float>& a) {
                            murmur(a, 22, 30);
                            murmur(a, 112, 120);
                            word(a, 30, kWord + 4);
                            word(a, 120, kWord + 14);
                            a[22 * 1280 + 3] = fake::kDeafMark;
                            a[112 * 1280 + 3] = fake::kDeafMark;
                          },
                          early_gaps,
                          early_gaps_repaired,
                          {478720, 478720, 478720},
                          std::nullopt};
  const Case whole_recording{"a recording shorter than a window is every repair window",
                             400000,
                             [&](std::vector<float>& a) {
                               murmur(a, 22, 30);
                               murmur(a, 112, 120);
                               word(a, 30, kWord + 4);
                               word(a, 120, kWord + 14);
                             },
                             early_gaps,
                             early_gaps_repaired,
                             {400000},
                             std::nullopt};
  // A word on each of the frames 1 to 155 of a last window: the walk ends at the 151st (frame 151 is lost), and
  // the tail pass, probing the walk's position and the window's last two frames in turn, finds 152 and 155, all
  // before the gap's end: the walk is the whole walk. The second gap reads the same window: the word at 220 lies
  // after where the whole walk ended and is found by neither start.
  Tokens limit_merged;
  Tokens limit_expected;
  for (std::int32_t f = 1; f <= 155; ++f) {
    const TokenRecord t = seam_tk(kWord + static_cast<std::uint32_t>(f % 100), f, 1);
    if (f <= 140) {
      limit_merged.push_back(t);
    }
    if (f <= 140 || (f > 141 && f < 151) || f == 152 || f == 155) {
      limit_expected.push_back(t);
    }
  }
  for (Tokens* list : {&limit_merged, &limit_expected}) {
    list->push_back(seam_tk(kWord + 99, 200));
    list->push_back(seam_tk(kWord + 98, 250));
  }
  const Case emission_limit{"the emission limit and the tail pass",
                            400000,
                            [](std::vector<float>& a) {
                              for (std::size_t f = 1; f <= 155; ++f) {
                                scripted::put_token(a, f, kWord + static_cast<std::uint32_t>(f % 100), 1, 0);
                              }
                              scripted::put_token(a, 200, kWord + 99, 2, 0);
                              murmur(a, 202, 220);
                              scripted::put_token(a, 220, kWord + 97, 2, 0);
                              scripted::put_token(a, 250, kWord + 98, 2, 0);
                            },
                            limit_merged,
                            limit_expected,
                            {400000},
                            std::nullopt};
  // Three windows walked part-way: the window at 0 (gap A's centred start) is the least recently read when gap C
  // has read its own, so its frames go; gap D's centred start encodes it again.
  const Case let_go{
      "a window whose frames were let go is encoded again",
      960700,
      [&](std::vector<float>& a) {
        for (std::size_t g : {20U, 50U, 80U, 110U}) {
          murmur(a, g + 2, g + 10);
          word(a, g + 10, kWord + 50 + static_cast<std::uint32_t>(g / 10));
        }
        a[22 * 1280 + 3] = fake::kDeafMark;
        a[112 * 1280 + 3] = fake::kDeafMark;
      },
      {seam_tk(kWord, 20), seam_tk(kWord + 1, 45), seam_tk(kWord + 2, 50), seam_tk(kWord + 3, 75),
       seam_tk(kWord + 4, 80), seam_tk(kWord + 5, 105), seam_tk(kWord + 6, 110), seam_tk(kWord + 7, 135)},
      {seam_tk(kWord, 20), seam_tk(kWord + 52, 30), seam_tk(kWord + 1, 45), seam_tk(kWord + 2, 50),
       seam_tk(kWord + 55, 60), seam_tk(kWord + 3, 75), seam_tk(kWord + 4, 80), seam_tk(kWord + 58, 90),
       seam_tk(kWord + 5, 105), seam_tk(kWord + 6, 110), seam_tk(kWord + 61, 120), seam_tk(kWord + 7, 135)},
      std::vector<std::size_t>(6, 478720),
      std::nullopt};
  for (const Case& c : {end_window, start_window, whole_recording, emission_limit, let_go}) {
    std::vector<float> audio(c.samples, 0.0F);
    for (const TokenRecord& t : c.merged) {
      scripted::put_token(audio, static_cast<std::size_t>(t.frame), t.token, static_cast<std::uint32_t>(t.duration), 0);
    }
    c.say(audio);
    Rig rig;
    auto out = rig.repair(c.merged, audio);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
    EXPECT_EQ(*out, c.expected) << c.name;
    EXPECT_EQ(rig.encoder->lengths, c.lengths) << c.name;
    if (c.joint_steps) {
      EXPECT_EQ(rig.joint->steps, *c.joint_steps) << c.name;
    }
  }
}

TEST(SeamRepair, AtMost32Attempts) {
  EngineConfig config = EngineConfig::with_window_threads(1);
  config.seam_gap_s = 0.1;  // 6 frames
  std::vector<float> audio(35 * 10 * 1280 + 20 * 1280, 0.0F);
  Tokens merged;
  Tokens expected;
  for (std::size_t i = 0; i < 36; ++i) {
    const std::size_t f = 5 + i * 10;
    merged.push_back(seam_tk(kWord, static_cast<std::int32_t>(f), 1));
    expected.push_back(merged.back());
    if (i < 35) {
      murmur(audio, f + 1, f + 10);  // 9 voiced frames
    }
    // The gaps from the 32nd on also hold a word; the 32nd is the last one examined.
    if (i >= 31 && i < 35) {
      scripted::put_token(audio, f + 5, kWord + 10, 1, 0);
    }
    if (i == 31) {
      expected.push_back(seam_tk(kWord + 10, static_cast<std::int32_t>(f + 5), 1));
    }
  }
  Rig rig(config);
  auto out = rig.repair(merged, audio);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, expected) << "no gap after the 32nd attempt is examined, even in the second pass";
  // The recording is shorter than a window: all attempts read the one window of the whole recording.
  EXPECT_EQ(rig.encoder->lengths, std::vector<std::size_t>{audio.size()});
}

TEST(SeamRepair, ADecodeFailureFailsTheRepair) {
  auto audio = gap_audio();
  audio[40 * 1280 + 3] = fake::kFailMark;
  Rig rig;
  auto out = rig.repair({seam_tk(kWord, 10), seam_tk(kWord + 2, 50)}, audio);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "inference: encoder: scripted failure");
}

}  // namespace
}  // namespace sorvel
