// The model layer over the synthetic graphs of tools/make_test_models.py: what it accepts, what it refuses and
// with which texts, and that values scripted into the audio come back out of the joint.

#include "model/graphs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// SORVEL_TEST_MODELS is a macro that the build has to define as the folder of the generated
// models.
std::filesystem::path folder(const std::string& variant) { return std::filesystem::path(SORVEL_TEST_MODELS) / variant; }

/// Writes one joint decision into the audio of frame t (see the generator for the mapping).
struct Step {
  float token_value = 0;  // the frame's first sample: 0 is blank, k + 1 is token k
  float duration = 0;
  float prob = 1;
  // Both lists may stay empty; their samples then keep the value the audio already had, zero in
  // these tests.
  std::vector<float> top_ids;
  std::vector<float> top_logits;
};

/// -1 is blank.
Step tok(std::int64_t token, float duration, float prob = 1) {
  Step s;
  // The shift by one keeps zero samples free to mean blank: token 0 is stored as 1, token 42 as
  // 43.
  s.token_value = token < 0 ? 0.0F : static_cast<float>(token + 1);
  s.duration = duration;
  s.prob = prob;
  return s;
}

// The frame must lie inside the audio, or at() throws. The ids start at sample 160 and the logits
// at 320 because the encoder copies 128 samples from each block of 160: 64 ids land in channels
// 128 to 191 and 64 logits in channels 256 to 319. A list longer than 128 would run into samples
// that no channel carries.
void script_frame(std::vector<float>& audio, std::size_t t, const Step& step) {
  const std::size_t base = t * kFrameSamples;
  audio.at(base) = step.token_value;
  audio.at(base + 1) = step.duration;
  // Stored as the complement so that untouched, silent audio reads back as probability 1.
  audio.at(base + 2) = 1.0F - step.prob;
  for (std::size_t i = 0; i < step.top_ids.size(); ++i) {
    audio.at(base + 160 + i) = step.top_ids[i];
  }
  for (std::size_t i = 0; i < step.top_logits.size(); ++i) {
    audio.at(base + 320 + i) = step.top_logits[i];
  }
}

// ASSERT macros need a void function, so a failed load is recorded as a non-fatal failure and null
// parts come back. A test has to check the pointers before it uses them.
ModelGraphs load_ok(const std::string& variant) {
  auto graphs = load_model(folder(variant), 1);
  if (!graphs) {
    ADD_FAILURE() << variant << ": " << graphs.error().display();
    return {};
  }
  return std::move(*graphs);
}

/// A window of the length the encoder wants (the whole 30 s for a static pair).
std::vector<float> window_for(const Encoder& encoder, std::size_t samples) {
  // A static encoder refuses any other length, so its own fixed length overrides the requested
  // one.
  return std::vector<float>(encoder.fixed_window_samples().value_or(samples), 0.0F);
}

// Starts from a fresh state on each call, so the result depends on the token alone.
std::vector<float> decoder_output_of(const ModelGraphs& g, std::uint32_t token) {
  DecoderState state;
  auto out = g.decoder->run_decoder_step(token, state);
  // The streamed part is evaluated only when the check fails, so error() is not called on an
  // expected that holds a value.
  EXPECT_TRUE(out.has_value()) << out.error().display();
  // The zero vector has the right width, so after a failed step the caller can go on to the joint
  // without a second error about sizes.
  return out.value_or(std::vector<float>(kDecoderWidth));
}

struct AcceptCase {
  std::string variant;
  std::optional<std::size_t> fixed_window;
};

class AcceptedModel : public ::testing::TestWithParam<AcceptCase> {};

// Scripts three decisions into one window, encodes it once and reads the frames back through the
// joint, which proves the whole path for both layouts and both window kinds.
TEST_P(AcceptedModel, LoadsAndCarriesScriptedTokensThroughEveryGraph) {
  const auto& param = GetParam();
  ModelGraphs g = load_ok(param.variant);
  ASSERT_TRUE(g.encoder && g.decoder && g.joint);
  EXPECT_EQ(g.encoder->fixed_window_samples(), param.fixed_window);

  // 20 frames of real audio; a static pair zero-fills the rest of its 30 s window.
  const std::size_t real = 20 * kFrameSamples;
  std::vector<float> audio = window_for(*g.encoder, real);
  std::vector<float> ids(64), logits(64);
  // Ids run from 100 to 163 and logits from 0 down to -15.75, all different, so a shifted or
  // reordered list would show. Quarters are exact in float32.
  for (std::size_t i = 0; i < 64; ++i) {
    ids[i] = static_cast<float>(100 + i);
    logits[i] = -static_cast<float>(i) / 4;
  }
  Step with_top_k = tok(42, 2, 0.75F);
  with_top_k.top_ids = ids;
  with_top_k.top_logits = logits;
  script_frame(audio, 3, with_top_k);
  script_frame(audio, 7, tok(8191, 4, 0.5F));
  // Frame 19 is the last one with real audio. Token 0 sits next to blank in the mapping, so this
  // step also shows that the two stay apart.
  script_frame(audio, 19, tok(0, 1));

  // The window may be longer than the real audio, so the real length is passed on its own; the
  // valid frame count must follow it and not the window.
  auto encoded = g.encoder->run_preprocess_encode(audio, real);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  // For 25600 samples this gives 161 mel frames and (161 + 7) / 8 = 21 encoder frames; for the
  // full 480000 it gives 3001 and 376.
  const std::size_t mel_frames = audio.size() / 160 + 1;
  EXPECT_EQ(encoded->frame_count(), (mel_frames + 7) / 8);
  EXPECT_EQ(encoded->valid_frames, (real / 160 + 1 + 7) / 8);  // 21: the zero-padded tail counts as a frame

  const std::vector<float> dec = decoder_output_of(g, kBlankId);
  auto joint_at = [&](std::size_t t) {
    auto out = g.joint->run_joint_step(encoded->frame(t), dec);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out.value_or(JointOutput{});
  };
  const JointOutput at3 = joint_at(3);
  EXPECT_EQ(at3.token_id, 42U);
  EXPECT_EQ(at3.duration, 2U);
  EXPECT_FLOAT_EQ(at3.token_prob, 0.75F);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(at3.top_k_ids[i], 100 + i);
    EXPECT_FLOAT_EQ(at3.top_k_logits[i], logits[i]);
  }
  EXPECT_EQ(joint_at(7).token_id, 8191U);
  EXPECT_EQ(joint_at(7).duration, 4U);
  EXPECT_EQ(joint_at(19).token_id, 0U);
  // Nothing was scripted into frame 0: zero samples must decode as blank with no duration and full
  // probability.
  const JointOutput silent = joint_at(0);
  EXPECT_EQ(silent.token_id, kBlankId);
  EXPECT_EQ(silent.duration, 0U);
  EXPECT_FLOAT_EQ(silent.token_prob, 1.0F);
}

INSTANTIATE_TEST_SUITE_P(Variants, AcceptedModel,
                         ::testing::Values(AcceptCase{"dynamic", std::nullopt},
                                           AcceptCase{"dynamic_i32_frame_major", std::nullopt},
                                           AcceptCase{"static", kWindowLimitSamples},
                                           AcceptCase{"static_i32_frame_major", kWindowLimitSamples}),
                         [](const auto& info) { return info.param.variant; });

TEST(ModelLoad, ChannelMajorAndFrameMajorEncodersGiveIdenticalFrames) {
  std::vector<float> audio(480000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // 7919 and 1000 share no factor, so values repeat only after 1000 samples. Swapped axes would
    // therefore put visibly different numbers into the frames.
    audio[i] = static_cast<float>((i * 7919) % 1000) / 1000.0F;
  }
  for (auto [a, b] : {std::pair{"dynamic", "dynamic_i32_frame_major"}, std::pair{"static", "static_i32_frame_major"}}) {
    ModelGraphs ga = load_ok(a);
    ModelGraphs gb = load_ok(b);
    ASSERT_TRUE(ga.encoder && gb.encoder);
    auto ea = ga.encoder->run_preprocess_encode(audio, audio.size());
    auto eb = gb.encoder->run_preprocess_encode(audio, audio.size());
    ASSERT_TRUE(ea && eb);
    // 480000 samples is the one length that static and dynamic models both accept, and it gives
    // the largest permitted frame count.
    EXPECT_EQ(ea->frame_count(), 376U);
    EXPECT_EQ(ea->frames, eb->frames) << a << " vs " << b;
    EXPECT_EQ(ea->valid_frames, eb->valid_frames);
    // frame t, channel k holds audio[1280 t + 160 (k / 128) + k % 128]
    EXPECT_EQ(ea->frame(5)[130], audio[5 * 1280 + 160 + 2]);
  }
}

struct LoadRefusal {
  std::string variant;
  std::string expected;  // display text; "{dir}" stands for the variant's folder
  // For messages that end in detail the table does not fix: the start must match and something
  // must follow it.
  bool prefix_only = false;
};

class RefusedAtLoad : public ::testing::TestWithParam<LoadRefusal> {};

TEST_P(RefusedAtLoad, FailsWithTheModelLoadText) {
  const auto& param = GetParam();
  auto graphs = load_model(folder(param.variant), 2);
  ASSERT_FALSE(graphs.has_value());
  EXPECT_EQ(graphs.error().kind(), TranscribeError::Kind::ModelLoad);
  std::string expected = param.expected;
  if (auto at = expected.find("{dir}"); at != std::string::npos) {
    // 5 is the length of "{dir}". Only the first placeholder is replaced, so a text may hold one
    // at most.
    expected.replace(at, 5, folder(param.variant).string());
  }
  if (param.prefix_only) {
    EXPECT_EQ(graphs.error().display().substr(0, expected.size()), expected) << graphs.error().display();
    EXPECT_GT(graphs.error().display().size(), expected.size());
  } else {
    EXPECT_EQ(graphs.error().display(), expected);
  }
}

// The folder that does not exist reports the preprocessor, not the joint or the encoder, so that
// file is looked for before them. In "mixed_time_dims" one dimension is fixed and the other
// dynamic, a pair that is refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Variants, RefusedAtLoad,
    ::testing::Values(
        LoadRefusal{"mixed_time_dims",
                    "model load: unsupported time dims: audio_signal 480000, mel -1 (expected 480000/3001 or both "
                    "dynamic)"},
        LoadRefusal{"missing_joint", "model load: missing {dir}/joint_decision.onnx"},
        LoadRefusal{"missing_encoder_data", "model load: {dir}/encoder.onnx: ", true},
        LoadRefusal{"encoder_input_renamed", "model load: missing input `mel`"},
        LoadRefusal{"no_such_folder", "model load: missing {dir}/preprocessor.onnx"}),
    [](const auto& info) { return info.param.variant; });

// These models load without error; the refusal comes when a window is run, because the fault lies
// in the window length or in what a graph puts out.
struct RunRefusal {
  std::string name;
  std::string variant;
  std::size_t samples;  // window length handed to the encoder
  std::string expected;
};

class RefusedAtRun : public ::testing::TestWithParam<RunRefusal> {};

TEST_P(RefusedAtRun, EncoderFailsWithTheText) {
  const auto& param = GetParam();
  ModelGraphs g = load_ok(param.variant);
  ASSERT_TRUE(g.encoder);
  std::vector<float> audio(param.samples, 0.0F);
  auto encoded = g.encoder->run_preprocess_encode(audio, audio.size());
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().display(), param.expected);
}

// The expected 81 in the mel row is 12800 / 160 + 1. The window limits are tested one step outside
// on both sides, 0 and 480001, while a static model also refuses 12800, which a dynamic one takes.
INSTANTIATE_TEST_SUITE_P(
    Variants, RefusedAtRun,
    ::testing::Values(
        RunRefusal{"frames_377", "frames_377", 480000,
                   "shape: encoder shape [1, 1024, 377], expected [1,1024,T] or [1,T,1024] with 1 <= T <= 376"},
        RunRefusal{"static_375", "static_375", 480000, "shape: static encoder emitted 375 frames, expected 376"},
        RunRefusal{"mel_80", "mel_80", 12800, "shape: mel shape [1, 80, 81], expected [1,128,81]"},
        RunRefusal{"mel_length_float", "mel_length_float", 12800,
                   "inference: mel_length: neither int32 nor int64 extraction succeeded (int64: tensor element type "
                   "is float32, expected int64)"},
        RunRefusal{"encoder_length_float", "encoder_length_float", 12800,
                   "inference: encoder_length: neither int32 nor int64 extraction succeeded (int64: tensor element "
                   "type is float32, expected int64)"},
        RunRefusal{"static_short_window", "static", 12800, "shape: `audio_signal` has 12800 values, expected 480000"},
        RunRefusal{"dynamic_empty_window", "dynamic", 0, "shape: audio_signal has 0 values, expected 1..=480000"},
        RunRefusal{"dynamic_oversized_window", "dynamic", 480001,
                   "shape: audio_signal has 480001 values, expected 1..=480000"}),
    [](const auto& info) { return info.param.name; });

TEST(ModelRun, AudioLengthMayEqualButNotExceedTheWindow) {
  ModelGraphs g = load_ok("dynamic");
  std::vector<float> audio(12800, 0.0F);
  EXPECT_TRUE(g.encoder->run_preprocess_encode(audio, 12800).has_value());
  // One sample more than the window holds. The check compares with the window given, not with the
  // 30 s limit.
  auto over = g.encoder->run_preprocess_encode(audio, 12801);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "shape: audio_length 12801 exceeds the 12800-sample window");
}

TEST(ModelRun, NegativeEncoderLengthGivesNoValidFrames) {
  ModelGraphs g = load_ok("negative_length");
  std::vector<float> audio(12800, 0.0F);
  auto encoded = g.encoder->run_preprocess_encode(audio, audio.size());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  // A negative length from the graph becomes 0 and is not an error; converted straight to an
  // unsigned type it would be a huge count. The frames are still delivered: (81 + 7) / 8 = 11.
  EXPECT_EQ(encoded->valid_frames, 0U);
  EXPECT_EQ(encoded->frame_count(), 11U);
}

TEST(ModelRun, DecoderThreadsItsStateAndLeavesItOnFailure) {
  ModelGraphs g = load_ok("dynamic");
  DecoderState state;
  auto first = g.decoder->run_decoder_step(5, state);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, std::vector<float>(kDecoderWidth, 5.0F));
  // The graph adds 1 to h and the token to c at each step, so after tokens 5 and 3 they hold 2 and
  // 8. Those values appear only if the second step received the state that the first one wrote.
  EXPECT_EQ(state.h, std::vector<float>(kStateSize, 1.0F));
  EXPECT_EQ(state.c, std::vector<float>(kStateSize, 5.0F));
  auto second = g.decoder->run_decoder_step(3, state);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(state.h, std::vector<float>(kStateSize, 2.0F));
  EXPECT_EQ(state.c, std::vector<float>(kStateSize, 8.0F));

  // Taken after two steps, so the state is not zero and an accidental reset would be noticed.
  const DecoderState before = state;
  struct Bad {
    std::string what;
    std::size_t h, c;
    std::uint32_t token;
    std::string expected;
  };
  // In "both short" h has one value too many and c has none; the error names h, so h is checked
  // first. 2147483648 is 2^31, one above the largest int32.
  for (const Bad& bad :
       {Bad{"short h", 1279, 1280, 1, "shape: `h_in` has 1279 values, expected 1280"},
        Bad{"short c", 1280, 1279, 1, "shape: `c_in` has 1279 values, expected 1280"},
        Bad{"both short", 1281, 0, 1, "shape: `h_in` has 1281 values, expected 1280"},
        Bad{"token beyond int32", 1280, 1280, 2147483648U, "shape: number too large to fit in target type"}}) {
    DecoderState s = before;
    // Values added by the resize are 7, unlike the 2 and 8 already there; the copy below is taken
    // after it, so the comparison covers the odd length too.
    s.h.resize(bad.h, 7.0F);
    s.c.resize(bad.c, 7.0F);
    const DecoderState copy = s;
    auto out = g.decoder->run_decoder_step(bad.token, s);
    ASSERT_FALSE(out.has_value()) << bad.what;
    EXPECT_EQ(out.error().display(), bad.expected) << bad.what;
    EXPECT_EQ(s.h, copy.h) << bad.what;
    EXPECT_EQ(s.c, copy.c) << bad.what;
  }
  // The largest int32 token passes the range check and reaches the graph.
  DecoderState s;
  EXPECT_TRUE(g.decoder->run_decoder_step(2147483647U, s).has_value());
}

TEST(ModelRun, DecoderOutputCountIsChecked) {
  ModelGraphs g = load_ok("decoder_639");
  DecoderState state;
  auto out = g.decoder->run_decoder_step(1, state);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "shape: `decoder` has 639 values, expected 640");
  // The graph ran, but its output has the wrong size. The state must still be the initial zeros,
  // so it may be stored only after the output has passed its check.
  EXPECT_EQ(state.h, std::vector<float>(kStateSize, 0.0F));
}

struct JointRefusal {
  std::string name;
  std::string variant;
  Step step;
  std::string expected;
};

class JointRefused : public ::testing::TestWithParam<JointRefusal> {};

TEST_P(JointRefused, FailsWithTheText) {
  const auto& param = GetParam();
  ModelGraphs g = load_ok(param.variant);
  ASSERT_TRUE(g.encoder);
  // Four frames are enough: the step goes into frame 1 and the others stay silent.
  std::vector<float> audio(4 * kFrameSamples, 0.0F);
  script_frame(audio, 1, param.step);
  auto encoded = g.encoder->run_preprocess_encode(audio, audio.size());
  ASSERT_TRUE(encoded.has_value()) << encoded.error().display();
  auto out = g.joint->run_joint_step(encoded->frame(1), decoder_output_of(g, kBlankId));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), param.expected);
}

// In "raw_joint" the token id and the duration are the frame's first two samples as they are.
Step raw(float token, float duration, std::vector<float> ids = {}) {
  // Starts from a blank step for the duration and the probability, then overwrites the first
  // sample, because tok would add 1 and this model reads the value unshifted.
  Step s = tok(-1, duration);
  s.token_value = token;
  s.top_ids = std::move(ids);
  return s;
}

// An empty step is a silent frame, enough where the output's type or size is wrong whatever the
// values are. 4294967296 is 2^32, the first value beyond 32 bits. With ids 7, -3, -4 the text
// names -3, the first bad one.
INSTANTIATE_TEST_SUITE_P(
    Variants, JointRefused,
    ::testing::Values(
        JointRefusal{"top_k_63", "top_k_63", {}, "shape: `top_k_ids` has 63 values, expected 64"},
        JointRefusal{"token_id_float",
                     "token_id_float",
                     {},
                     "inference: token_id: neither int32 nor int64 extraction succeeded (int64: tensor element type "
                     "is float32, expected int64)"},
        JointRefusal{"duration_float",
                     "duration_float",
                     {},
                     "inference: duration: neither int32 nor int64 extraction succeeded (int64: tensor element type "
                     "is float32, expected int64)"},
        JointRefusal{"token_prob_int",
                     "token_prob_int",
                     {},
                     "inference: token_prob: tensor element type is int64, expected float32"},
        JointRefusal{"token_id_negative", "raw_joint", raw(-1, 0), "shape: `token_id` value -1 out of range"},
        JointRefusal{"token_id_beyond_u32", "raw_joint", raw(4294967296.0F, 0),
                     "shape: `token_id` value 4294967296 out of range"},
        JointRefusal{"duration_negative", "raw_joint", raw(5, -1), "shape: `duration` value -1 out of range"},
        JointRefusal{"top_k_id_negative", "raw_joint", raw(5, 1, {7, -3, -4}),
                     "shape: `top_k_ids` value -3 out of range"}),
    [](const auto& info) { return info.param.name; });

TEST(ModelRun, RawJointAcceptsTheWholeUnsignedRange) {
  ModelGraphs g = load_ok("raw_joint");
  std::vector<float> audio(4 * kFrameSamples, 0.0F);
  // Just below 2^32 float32 values lie 256 apart, so 2^32 - 256 is the closest to the top that
  // audio samples can carry.
  script_frame(audio, 1, raw(4294967040.0F, 3, {4294967040.0F}));  // largest float32 below 2^32
  auto encoded = g.encoder->run_preprocess_encode(audio, audio.size());
  ASSERT_TRUE(encoded.has_value());
  auto out = g.joint->run_joint_step(encoded->frame(1), decoder_output_of(g, kBlankId));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->token_id, 4294967040U);
  EXPECT_EQ(out->top_k_ids[0], 4294967040U);
  EXPECT_EQ(out->duration, 3U);
}

TEST(ModelRun, JointChecksItsInputSizesFirst) {
  ModelGraphs g = load_ok("dynamic");
  std::vector<float> frame(kEncoderWidth), dec(kDecoderWidth);
  std::vector<float> short_frame(1023), short_dec(639);
  // Both inputs are one value short, yet the error names the encoder step: it is checked first.
  // The second call corrects it to reach the decoder check.
  auto a = g.joint->run_joint_step(short_frame, short_dec);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().display(), "shape: `encoder_step` has 1023 values, expected 1024");
  auto b = g.joint->run_joint_step(frame, short_dec);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(), "shape: `decoder_step` has 639 values, expected 640");
}

TEST(ModelRun, GraphsServeSeveralThreadsAtOnce) {
  ModelGraphs g = load_ok("dynamic");
  std::vector<float> audio(8 * kFrameSamples, 0.0F);
  for (std::size_t t = 0; t < 8; ++t) {
    // Tokens 0, 10, up to 70 tell the frames apart, so a result that came from another frame would
    // be counted as a failure.
    script_frame(audio, t, tok(static_cast<std::int64_t>(10 * t), 1));
  }
  std::vector<std::thread> threads;
  // One slot per thread, so the threads can count without a lock.
  std::vector<int> failures(4, 0);
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the threads run. The graphs and the
    // audio are shared by reference and must outlive the joins below.
    threads.emplace_back([&, w] {
      for (int round = 0; round < 10; ++round) {
        auto encoded = g.encoder->run_preprocess_encode(audio, audio.size());
        // The decoder writes to its state, so each round has its own; the graphs are the only
        // parts used by several threads at once.
        DecoderState state;
        auto dec = g.decoder->run_decoder_step(static_cast<std::uint32_t>(w), state);
        if (!encoded || !dec) {
          ++failures[w];
          continue;
        }
        for (std::size_t t = 0; t < 8; ++t) {
          auto out = g.joint->run_joint_step(encoded->frame(t), *dec);
          if (!out || out->token_id != 10 * t) {
            ++failures[w];
          }
        }
      }
    });
  }
  // The counts may be read only after the joins, which also make the threads' writes visible here.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(ModelLoad, ZeroThreadsCountAsOne) { EXPECT_TRUE(load_model(folder("dynamic"), 0).has_value()); }

}  // namespace
}  // namespace sorvel
