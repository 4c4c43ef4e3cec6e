// Greedy decoding over fake decoder and joint parts, and once over the scripted ONNX graphs.

#include "decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace sorvel {
namespace {

// `duration_index` picks a duration bin, not a number of frames; the tests use low bins whose
// index equals the step (bin 3 moves 0 to 3), and bin 5 is rejected as out of range.
JointOutput out(std::uint32_t token, std::size_t duration_index, float prob = 1.0F) {
  JointOutput o;
  o.token_id = token;
  o.duration = duration_index;
  o.token_prob = prob;
  return o;
}
// A blank in bin 0 still moves the main walk on by one frame, so the default argument visits each
// frame once.
JointOutput blank(std::size_t duration_index = 0) { return out(kBlankId, duration_index); }

/// Answers by frame index (the first value of each frame) and by how often that frame was asked before.
class FakeJoint : public Joint {
 public:
  using Script = std::function<std::expected<JointOutput, TranscribeError>(std::size_t frame, std::size_t visit)>;
  // The script is called through a const method, so a test varies its answers by the visit number,
  // not by changing captured state.
  explicit FakeJoint(Script script) : script_(std::move(script)) {}

  // The frame index is recovered from the data itself, so the input must come from `Frames`; a
  // walk that slices the encoder output at the wrong offset shows up as a wrong entry in `calls`.
  std::expected<JointOutput, TranscribeError> run_joint_step(std::span<const float> frame,
                                                             std::span<const float> decoder_output) const override {
    const auto f = static_cast<std::size_t>(frame[0]);
    predictions.push_back(decoder_output[0]);
    calls.push_back(f);
    // The post-increment passes the number of earlier visits: the first question about a frame
    // gets 0, since the map creates a missing count as zero, and the next one gets 1.
    return script_(f, visits[f]++);
  }

  // The records are mutable because the interface method is const. They have no lock, so one fake
  // serves one walk on one thread.
  mutable std::vector<std::size_t> calls;
  mutable std::vector<float> predictions;  // the prediction output each call saw
  mutable std::map<std::size_t, std::size_t> visits;

 private:
  Script script_;
};

/// The prediction output is the fed token; records every token and can fail on a chosen call.
class FakeDecoder : public Decoder {
 public:
  // The token is recorded before the failure check, so a failing call also appears in `fed`.
  std::expected<std::vector<float>, TranscribeError> run_decoder_step(std::uint32_t token,
                                                                      DecoderState& state) const override {
    fed.push_back(token);
    if (fail_on_call && fed.size() == *fail_on_call) {
      return std::unexpected(TranscribeError::inference("decoder: scripted failure"));
    }
    // The state changes with each successful call while the output ignores it, so what the joint
    // sees depends on the last fed token alone.
    state.h[0] += 1;
    return std::vector<float>(kDecoderWidth, static_cast<float>(token));
  }
  mutable std::vector<std::uint32_t> fed;
  // Counts calls from 1, priming included: 1 fails the priming call, 2 the first emitted token, 3
  // the second.
  std::optional<std::size_t> fail_on_call;
};

struct Frames {
  std::vector<float> data;
  // Frame t holds t in its first value and zeros elsewhere; whole numbers this small are exact in
  // a float, so casting back gives the same index.
  explicit Frames(std::size_t n) : data(n * kEncoderWidth, 0.0F) {
    for (std::size_t t = 0; t < n; ++t) {
      data[t * kEncoderWidth] = static_cast<float>(t);
    }
  }
};

// Built once and shared by the tests. The ids run from 0 to 8191, so the blank id, which is 8192
// here, has no text.
const Vocabulary& decode_vocab() {
  static const Vocabulary v = [] {
    std::vector<std::optional<std::string>> e(8192);
    for (std::uint32_t i = 0; i < 8192; ++i) {
      // The `w` also ends the last hex escape; a hex digit in its place would be read as part of
      // the escape.
      e[i] = "\xE2\x96\x81w" + std::to_string(i);
    }
    e[20] = "\xD0\xBA\xD1\x82";  // Cyrillic
    return Vocabulary(std::move(e));
  }();
  return v;
}

struct DecodeRun {
  std::expected<std::vector<TokenRecord>, TranscribeError> result;
  std::vector<std::size_t> joint_calls;
  std::vector<std::uint32_t> decoder_tokens;
};

// Runs one walk over fresh fakes and copies out their records, because the fakes end with this
// function. `frames` is what the encoder output holds, `decode_frames` how far the walk may go,
// and `first_frame` is added to the frame of each token.
DecodeRun decode(std::size_t frames, std::int32_t decode_frames, bool is_last, FakeJoint::Script script,
                 std::int32_t first_frame = 0, std::optional<EngineLanguage> language = std::nullopt,
                 std::optional<std::size_t> decoder_fails = std::nullopt) {
  Frames f(frames);
  FakeJoint joint(std::move(script));
  FakeDecoder decoder;
  decoder.fail_on_call = decoder_fails;
  DecodeInput input{f.data, frames, decode_frames, first_frame, language, is_last};
  auto result = tdt_greedy_decode(input, decoder, joint, decode_vocab(), EngineConfig::with_window_threads(1));
  return {std::move(result), joint.calls, decoder.fed};
}

TEST(GreedyDecode, TooFewFramesCallNothing) {
  // The script would emit a token on any call, so an empty result shows that the joint was not
  // asked; the decoder is not even primed.
  DecodeRun one = decode(1, 1, true, [](auto, auto) { return out(5, 1); });
  ASSERT_TRUE(one.result.has_value());
  EXPECT_TRUE(one.result->empty());
  EXPECT_TRUE(one.joint_calls.empty());
  EXPECT_TRUE(one.decoder_tokens.empty());
  // Four frames are present here, but a decode limit of zero also ends the run before priming.
  DecodeRun none = decode(4, 0, true, [](auto, auto) { return out(5, 1); });
  EXPECT_TRUE(none.joint_calls.empty());
}

TEST(GreedyDecode, BlanksWalkEveryFrameOnceAndTheTailStopsAfterFiveBlanks) {
  DecodeRun mid = decode(6, 6, false, [](auto, auto) { return blank(0); });
  ASSERT_TRUE(mid.result.has_value());
  EXPECT_TRUE(mid.result->empty());
  EXPECT_EQ(mid.joint_calls, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mid.decoder_tokens, std::vector<std::uint32_t>{kBlankId});  // primed once, never for blanks

  DecodeRun last = decode(6, 6, true, [](auto, auto) { return blank(0); });
  // This must stop the test on a mismatch, because the range below starts at the seventh call.
  ASSERT_EQ(last.joint_calls.size(), 6U + 5U);
  // tail probes cycle p, T - 1, T - 2 (p = T here)
  EXPECT_EQ(std::vector<std::size_t>(last.joint_calls.begin() + 6, last.joint_calls.end()),
            (std::vector<std::size_t>{5, 5, 4, 5, 5}));
}

TEST(GreedyDecode, BlankDurationsSkipFrames) {
  // The blanks jump 0 to 3 to 6, the token of duration 1 leads to 7, and the blank there jumps to
  // 10, which ends the walk.
  DecodeRun r = decode(10, 10, false, [](std::size_t f, auto) { return f == 6 ? out(7, 1) : blank(3); });
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.joint_calls, (std::vector<std::size_t>{0, 3, 6, 7}));
  EXPECT_EQ(*r.result, (std::vector<TokenRecord>{{7, 6, 1, 1.0F}}));
}

TEST(GreedyDecode, ZeroDurationTokenIsEmittedThenTheSameFrameAgain) {
  // frame 2 says token 9 with duration 0 twice, then the walk moves on
  DecodeRun r = decode(5, 5, false, [](std::size_t f, std::size_t) { return f == 2 ? out(9, 0) : blank(1); });
  ASSERT_TRUE(r.result.has_value());
  // The first zero duration is kept as 0 and the walk stays on frame 2; the second in a row is
  // recorded as 1 and moves it to frame 3. Without that forced step this script would hold the
  // walk on frame 2.
  EXPECT_EQ(*r.result, (std::vector<TokenRecord>{{9, 2, 0, 1.0F}, {9, 2, 1, 1.0F}}));
  EXPECT_EQ(r.joint_calls, (std::vector<std::size_t>{0, 1, 2, 2, 3, 4}));
  // Repeats are not merged: each emission feeds the decoder, even with the same token on the same
  // frame.
  EXPECT_EQ(r.decoder_tokens, (std::vector<std::uint32_t>{kBlankId, 9, 9}));
}

TEST(GreedyDecode, ZeroDurationTokenAfterABlankRunStaysOnItsFrame) {
  DecodeRun r = decode(5, 5, false, [](std::size_t f, std::size_t visit) {
    if (f == 0) {
      return blank(2);
    }
    // Only the first visit to frame 2 gives a token, so its duration stays 0 in the record, and
    // the blank on the second visit moves the walk on to frame 3.
    return f == 2 && visit == 0 ? out(4, 0) : blank(1);
  });
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(*r.result, (std::vector<TokenRecord>{{4, 2, 0, 1.0F}}));
  EXPECT_EQ(r.joint_calls, (std::vector<std::size_t>{0, 2, 2, 3, 4}));
}

TEST(GreedyDecode, TokenAtTheLastFrameIsDroppedButTheTailMayEmitIt) {
  auto script = [](std::size_t f, std::size_t visit) { return f == 3 && visit == 0 ? out(11, 2) : blank(1); };
  DecodeRun mid = decode(4, 4, false, script);
  ASSERT_TRUE(mid.result.has_value());
  EXPECT_TRUE(mid.result->empty());

  // Visit 0 is the main walk's, whose token is dropped, and visit 1 is the tail's first probe,
  // whose token is kept. Later visits answer blank so that the tail can end.
  auto tail_script = [](std::size_t f, std::size_t visit) { return f == 3 && visit <= 1 ? out(11, 2) : blank(1); };
  // The first frame of 100 shows that tail tokens are shifted too: frame 3 is reported as 103.
  DecodeRun last = decode(4, 4, true, tail_script, 100);
  ASSERT_TRUE(last.result.has_value());
  // the tail probes p = T = 4 -> frame 3 (frame_count - 1) and emits at min(p, T - 1)
  EXPECT_EQ(*last.result, (std::vector<TokenRecord>{{11, 103, 2, 1.0F}}));
  // Token 11 is fed once although it was predicted twice: a dropped token must not change the
  // prediction output.
  EXPECT_EQ(last.decoder_tokens, (std::vector<std::uint32_t>{kBlankId, 11}));
}

TEST(GreedyDecode, StopsAtTheEmissionLimit) {
  // a token of duration 1 on each of the first 190 of 200 frames
  auto script = [](std::size_t f, auto) { return f < 190 ? out(3, 1) : blank(0); };
  DecodeRun mid = decode(200, 200, false, script);
  ASSERT_TRUE(mid.result.has_value());
  // The walk emits one token per frame from 0 to 149 and then meets the limit; the size is
  // asserted first because `back()` needs an entry.
  ASSERT_EQ(mid.result->size(), 150U);
  EXPECT_EQ(mid.result->back().frame, 149);
  EXPECT_EQ(mid.joint_calls.size(), 151U);  // the 151st token (frame 150) is predicted, not emitted
  // One priming call plus 150 emissions: the token that goes over the limit is not fed.
  EXPECT_EQ(mid.decoder_tokens.size(), 151U);

  // on the last window the tail continues from the position after the unemitted token
  DecodeRun last = decode(200, 200, true, script);
  ASSERT_TRUE(last.result.has_value());
  // Calls 0 to 150 covered frames 0 to 150, so the call at index 151 is the tail's first probe.
  EXPECT_EQ(last.joint_calls[151], 151U);
  // The limit belongs to the main walk: the record at index 150 is the first one the tail adds.
  EXPECT_EQ((*last.result)[150].frame, 151);
}

TEST(GreedyDecode, ProbabilitiesAreClamped) {
  DecodeRun r = decode(4, 4, false, [](std::size_t f, auto) {
    if (f == 0) {
      return out(1, 1, 1.3F);
    }
    if (f == 1) {
      // Comparisons with a NaN are false, so a plain range check would let it through; it has to
      // come out as 0.
      return out(2, 1, std::nanf(""));
    }
    if (f == 2) {
      return out(3, 1, -0.5F);
    }
    return blank(1);
  });
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.result->size(), 3U);
  EXPECT_EQ((*r.result)[0].prob, 1.0F);
  EXPECT_EQ((*r.result)[1].prob, 0.0F);
  EXPECT_EQ((*r.result)[2].prob, 0.0F);
}

// An error replaces the whole result, even when tokens were found before it. In the first case
// frames 0 and 1 have already given tokens when frame 2 answers with bin 5.
TEST(GreedyDecode, FailuresDropTheTokensFoundSoFar) {
  struct Case {
    std::string name;
    FakeJoint::Script script;
    std::optional<std::size_t> decoder_fails;
    bool is_last;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"duration bin 5", [](std::size_t f, auto) { return f == 2 ? out(1, 5) : out(1, 1); }, std::nullopt, false,
       "inference: Duration bin index out of range: 5"},
      {"duration bin in the tail", [](auto, auto) { return blank(7); }, std::nullopt, true,
       "inference: Duration bin index out of range: 7"},
      {"joint error",
       [](std::size_t f, auto) -> std::expected<JointOutput, TranscribeError> {
         if (f == 2) {
           return std::unexpected(TranscribeError::shape("`top_k_ids` has 63 values, expected 64"));
         }
         return out(1, 1);
       },
       std::nullopt, false, "shape: `top_k_ids` has 63 values, expected 64"},
      {"decoder error after an emission", [](auto, auto) { return out(1, 1); }, 3, false,
       "inference: decoder: scripted failure"},
      {"decoder error when priming", [](auto, auto) { return out(1, 1); }, 1, false,
       "inference: decoder: scripted failure"},
  };
  for (const Case& c : cases) {
    DecodeRun r = decode(5, 5, c.is_last, c.script, 0, std::nullopt, c.decoder_fails);
    // The error may be read only when there is no value, so a mismatch stops the test here, and
    // the remaining cases do not run.
    ASSERT_FALSE(r.result.has_value()) << c.name;
    EXPECT_EQ(r.result.error().display(), c.expected) << c.name;
  }
}

TEST(GreedyDecode, FrameOutsideTheEncoderOutputIsAShapeError) {
  Frames f(3);
  // Blanks step through frames 0, 1 and 2, so the first missing frame asked for is 3, the number
  // in the message.
  FakeJoint joint([](auto, auto) { return blank(1); });
  FakeDecoder decoder;
  // decode_frames beyond the frames present: a guard, the window decoder never builds this
  DecodeInput input{f.data, 3, 5, 0, std::nullopt, false};
  auto r = tdt_greedy_decode(input, decoder, joint, decode_vocab(), EngineConfig::with_window_threads(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "shape: encoder frame 3 out of range");
}

TEST(GreedyDecode, LanguageFixAppliesInTheMainWalkOnly) {
  auto cyrillic = [](std::size_t f, std::size_t) {
    if (f == 3) {
      return blank(1);
    }
    JointOutput o = out(20, 1, 0.3F);  // Cyrillic text in an English dictation
    // All candidates are the Cyrillic token except the one at index 1, so the fix has just token
    // 42 to choose. Equal logits give each of the 64 candidates a probability of 1/64, which
    // replaces the 0.3.
    o.top_k_ids.fill(20);
    o.top_k_ids[1] = 42;
    o.top_k_logits.fill(0.0F);
    return o;
  };
  // Frame 3 answers blank on its first visit, which ends the main walk after three tokens. On
  // later visits, made by the tail, the script passes frame 0 to `cyrillic`, because frame 3 would
  // get a blank again.
  DecodeRun r = decode(
      4, 4, true, [&](std::size_t f, std::size_t v) { return f == 3 && v > 0 ? cyrillic(0, 0) : cyrillic(f, v); }, 0,
      EngineLanguage::En);
  ASSERT_TRUE(r.result.has_value());
  // A lower bound is enough: the tail keeps getting tokens from this script, and only its first
  // one is checked.
  ASSERT_GE(r.result->size(), 4U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r.result)[i].token, 42U) << i;  // re-picked
    EXPECT_NEAR((*r.result)[i].prob, 1.0F / 64, 1e-6) << i;
  }
  EXPECT_EQ((*r.result)[3].token, 20U);  // the tail leaves the prediction as it is
  EXPECT_FLOAT_EQ((*r.result)[3].prob, 0.3F);
}

TEST(GreedyDecode, PredictionOutputFollowsTheEmittedTokens) {
  Frames f(4);
  FakeJoint joint([](std::size_t frame, auto) { return frame == 1 ? out(6, 1) : blank(1); });
  FakeDecoder decoder;
  DecodeInput input{f.data, 4, 4, 0, std::nullopt, false};
  ASSERT_TRUE(tdt_greedy_decode(input, decoder, joint, decode_vocab(), EngineConfig::with_window_threads(1)));
  // The call for frame 1 still sees the priming output; token 6 is fed after it, and the blank on
  // frame 2 leaves that output in place for frame 3.
  EXPECT_EQ(joint.predictions, (std::vector<float>{8192, 8192, 6, 6}));
}

// A walk stopped at a frame and later taken on gives exactly the tokens, joint steps and decoder steps of one
// uninterrupted walk; while it is stopped no joint step has looked at the stop frame or beyond, and the tokens it
// holds are the whole walk's up to its position. Every stop frame of each script, once alone and once after all
// the stops before it.
TEST(GreedyDecode, AWalkStoppedAnywhereAndTakenOnIsTheWholeWalk) {
  struct Case {
    std::string name;
    std::size_t frames;
    bool is_last;
    FakeJoint::Script script;
  };
  // Token ids equal their frame, so a token taken from the wrong frame is visible. The walk starts
  // 0, 1, 3, 4, 4, 5, 6, 9, 13, which puts stops before, on and inside jumps as well as between
  // the two visits to frame 4.
  auto mixed = [](std::size_t f, std::size_t visit) {
    switch (f % 11) {
      case 1: return out(static_cast<std::uint32_t>(f), 2);
      case 4: return visit < 2 ? out(static_cast<std::uint32_t>(f), 0) : blank(1);  // twice on one frame
      case 6: return blank(3);                                                      // a blank jump
      case 9: return out(static_cast<std::uint32_t>(f), 4);
      default: return blank(f % 2 == 0 ? 0 : 1);
    }
  };
  const std::vector<Case> cases{
      {"words, jumps and blank runs", 40, false, mixed},
      {"the same on a last window", 40, true, mixed},
      {"a word at the last frame: the tail emits it", 12, true,
       [](std::size_t f, std::size_t visit) { return f == 11 && visit <= 1 ? out(11, 2) : blank(1); }},
      {"the emission limit ends the walk", 200, false,
       [](std::size_t f, auto) { return f < 190 ? out(3, 1) : blank(0); }},
      {"the emission limit, then the tail", 200, true,
       [](std::size_t f, auto) { return f < 190 ? out(3, 1) : blank(0); }},
      {"one long blank run", 30, true, [](std::size_t f, auto) { return f == 27 ? out(5, 1) : blank(0); }},
  };
  // A first frame other than zero keeps apart the two ways of counting: `advance` takes frames
  // within the window, `settled_before` returns them with the first frame added.
  constexpr std::int32_t kFirst = 500;
  const EngineConfig config = EngineConfig::with_window_threads(1);
  for (const Case& c : cases) {
    const Frames frames(c.frames);
    const DecodeInput input{frames.data, c.frames,     static_cast<std::int32_t>(c.frames),
                            kFirst,      std::nullopt, c.is_last};
    // Each walk needs its own fakes, because the visit counts decide the answers; a shared joint
    // would treat the second walk's first questions as repeats.
    FakeJoint whole_joint(c.script);
    FakeDecoder whole_decoder;
    const auto whole = tdt_greedy_decode(input, whole_decoder, whole_joint, decode_vocab(), config);
    ASSERT_TRUE(whole.has_value()) << c.name;
    // An empty reference would let the comparisons of tokens below pass without checking anything.
    ASSERT_FALSE(whole->empty()) << c.name;
    for (bool one_stop : {true, false}) {
      // The range includes a stop at 0, before any frame, and one past the end of the window.
      for (std::int64_t stop = 0; stop <= static_cast<std::int64_t>(c.frames) + 1; ++stop) {
        FakeJoint joint(c.script);
        FakeDecoder decoder;
        GreedyWalk walk(input, decoder, joint, decode_vocab(), config);
        // With stop 3 this calls either `advance(3)` alone or `advance(0)` to `advance(3)` in
        // turn.
        for (std::int64_t s = one_stop ? stop : 0; s <= stop; ++s) {
          ASSERT_TRUE(walk.advance(s).has_value()) << c.name << " stop " << s;
        }
        const std::string where = c.name + ", stopped at " + std::to_string(stop) + (one_stop ? "" : " in steps");
        // A walk may already be complete at this stop, for example after the emission limit, and
        // then the promises about a held walk do not apply.
        if (!walk.finished()) {
          // The value may lie beyond the stop, since a duration can carry the walk past it.
          EXPECT_GE(walk.settled_before(), kFirst + stop) << where;
          EXPECT_TRUE(std::ranges::all_of(joint.calls, [&](std::size_t f) {
            return static_cast<std::int64_t>(f) < stop;
          })) << where;
          const auto& held = walk.tokens();
          // `std::equal` below reads as many entries from the whole walk as are held, so the held
          // list must not be longer.
          ASSERT_LE(held.size(), whole->size()) << where;
          EXPECT_TRUE(std::equal(held.begin(), held.end(), whole->begin())) << where;
          // Counts the final tokens before the settled frame; all of them must be held already, so
          // a caller can use them without waiting for the rest.
          const auto settled =
              std::ranges::count_if(*whole, [&](const TokenRecord& t) { return t.frame < walk.settled_before(); });
          EXPECT_GE(static_cast<std::ptrdiff_t>(held.size()), settled) << where;
        }
        // Without an argument the walk runs to its end; on a walk that is already finished the
        // call must succeed and change nothing.
        ASSERT_TRUE(walk.advance().has_value()) << where;
        EXPECT_TRUE(walk.finished()) << where;
        EXPECT_EQ(walk.tokens(), *whole) << where;
        // Equal tokens alone would not show a frame asked twice around the stop; the call lists
        // do.
        EXPECT_EQ(joint.calls, whole_joint.calls) << where;
        EXPECT_EQ(decoder.fed, whole_decoder.fed) << where;
      }
    }
  }
}

TEST(GreedyDecode, AFailedWalkStaysFailed) {
  const Frames frames(6);
  const DecodeInput input{frames.data, 6, 6, 0, std::nullopt, false};
  FakeJoint joint([](std::size_t f, auto) { return f == 3 ? out(1, 5) : out(1, 1); });
  FakeDecoder decoder;
  GreedyWalk walk(input, decoder, joint, decode_vocab(), EngineConfig::with_window_threads(1));
  // Stopping before frame 2 leaves the tokens of frames 0 and 1, so there is something to lose
  // when the walk fails.
  ASSERT_TRUE(walk.advance(2).has_value());
  EXPECT_EQ(walk.tokens().size(), 2U);
  // The first round fails on frame 3 and clears the tokens; the second must return the same error
  // without running a step, or frame 3 would appear twice in the calls.
  for (int again = 0; again < 2; ++again) {
    auto r = walk.advance();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "inference: Duration bin index out of range: 5");
    EXPECT_TRUE(walk.tokens().empty());
  }
  EXPECT_EQ(joint.calls, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(GreedyDecode, TokensScriptedIntoAudioComeBackThroughTheGraphs) {
  auto graphs = load_model(std::filesystem::path(SORVEL_TEST_MODELS) / "dynamic", 1);
  ASSERT_TRUE(graphs.has_value()) << graphs.error().display();
  // The synthetic graphs read frame t's decision from samples 1280 t (token + 1, 0 = blank), 1280 t + 1
  // (duration bin) and 1280 t + 2 (1 - probability).
  std::vector<float> audio(12 * kFrameSamples, 0.0F);
  auto put = [&](std::size_t t, float token_plus_one, float bin, float one_minus_prob) {
    audio[t * kFrameSamples] = token_plus_one;
    audio[t * kFrameSamples + 1] = bin;
    audio[t * kFrameSamples + 2] = one_minus_prob;
  };
  for (std::size_t t = 0; t < 12; ++t) {
    put(t, 0, 1, 0);  // blank, advance one frame
  }
  // Token 100 with probability 0.75; its duration of 2 leads to frame 4, where a blank moves on to
  // 5. Quarters and halves are exact in a float, so the records can be compared for equality.
  put(2, 101, 2, 0.25F);
  put(5, 201, 1, 0);
  put(6, 8, 0, 0.5F);  // token 7 with duration 0: emitted twice on frame 6
  auto encoded = graphs->encoder->run_preprocess_encode(audio, audio.size());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  // The encoder output may hold more frames than are valid for the audio, so the smaller count
  // limits the walk.
  const std::size_t frames = std::min(encoded->frame_count(), encoded->valid_frames);
  // The first frame of -2 shifts the records: the tokens written at frames 2, 5 and 6 come back at
  // 0, 3 and 4.
  DecodeInput input{encoded->frames, frames, static_cast<std::int32_t>(std::min<std::size_t>(frames, 12)), -2,
                    std::nullopt,    false};
  auto tokens =
      tdt_greedy_decode(input, *graphs->decoder, *graphs->joint, decode_vocab(), EngineConfig::with_window_threads(1));
  ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
  EXPECT_EQ(*tokens,
            (std::vector<TokenRecord>{{100, 0, 2, 0.75F}, {200, 3, 1, 1.0F}, {7, 4, 0, 0.5F}, {7, 4, 1, 0.5F}}));
}

}  // namespace
}  // namespace sorvel
