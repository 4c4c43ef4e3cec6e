// The engine facade over fake parts (paths, checks and confidence), the windowed path's failures, and the whole
// engine over the scripted ONNX graphs: a token stream written into long audio comes back unchanged.

#include "sorvel/engine.hpp"
#include "plan.hpp"
#include "windowed.hpp"

#include "fake_model.hpp"
#include "scripted_audio.hpp"
#include "test_vocab.hpp"
#include "tool_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace sorvel {
namespace {

const std::filesystem::path kScriptedModel = std::filesystem::path(SORVEL_TEST_MODELS) / "dynamic";

struct FakeEngine {
  const fake::Encoder* encoder = nullptr;
  Engine engine;

  explicit FakeEngine(std::size_t window_threads = 1, Vocabulary vocab = testvocab::scripted_vocab())
      : engine(make(window_threads, std::move(vocab))) {}

 private:
  Engine make(std::size_t window_threads, Vocabulary vocab) {
    EngineConfig config = EngineConfig::with_window_threads(window_threads);
    return Engine::from_parts(fake::graphs(&encoder), std::move(vocab), config);
  }
};

TEST(Engine, RejectsShortAndNonFiniteAudio) {
  FakeEngine f;
  auto short_audio = f.engine.transcribe(std::vector<float>(4799, 0.0F), std::nullopt);
  ASSERT_FALSE(short_audio.has_value());
  EXPECT_EQ(short_audio.error(), TranscribeError::audio_too_short(4799));
  EXPECT_EQ(short_audio.error().display(), "audio too short: 4799 samples");

  for (std::size_t n : {4800UL, 960000UL}) {
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
      std::vector<float> audio(n, 0.0F);
      audio[n - 17] = bad;
      auto out = f.engine.transcribe(audio, std::nullopt);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().display(), "invalid audio: non-finite sample") << n;
    }
  }
  EXPECT_EQ(f.encoder->runs, 0U);
}

TEST(Engine, SilenceGivesAnEmptyTranscript) {
  FakeEngine f;
  auto out = f.engine.transcribe(std::vector<float>(4800, 0.0F), std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->text, "");
  EXPECT_TRUE(out->words.empty());
  EXPECT_FLOAT_EQ(out->confidence, 0.1F);
}

TEST(Engine, SingleWindowUpToTheLimitWindowedAbove) {
  FakeEngine f;
  EXPECT_EQ(f.engine.single_window_limit(), 335360U);
  ASSERT_TRUE(f.engine.transcribe(std::vector<float>(335360, 0.0F), std::nullopt).has_value());
  // one window with the 48640-sample lead-in, padded to whole hops
  EXPECT_EQ(f.encoder->lengths, std::vector<std::size_t>{384000});

  FakeEngine g;
  ASSERT_TRUE(g.engine.transcribe(std::vector<float>(335361, 0.0F), std::nullopt).has_value());
  // windows [0, 335361) after the lead-in and, silence being quiet everywhere, [238080, 335361) from the
  // earliest candidate; no hop padding, and no tokens for seam repair to look at
  EXPECT_EQ(g.encoder->lengths, (std::vector<std::size_t>{335361 + 48640, 335361 - 238080}));
}

TEST(Engine, WarmUpDecodesOneWindowOfSilenceAndReportsItsFailure) {
  // By default the shortest window the engine decodes (0.3 s), without a lead-in; a length of its own when
  // asked, within the engine's bounds, padded to whole encoder frames like any window.
  for (auto [asked, window] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 5120}, {48000, 48640}, {10, 5120}, {2 * kPlannedWindowSamples, kPlannedWindowSamples}}) {
    FakeEngine f;
    ASSERT_TRUE(f.engine.warm_up(asked).has_value());
    EXPECT_EQ(f.encoder->lengths, std::vector<std::size_t>{window}) << asked;
  }

  // A model that loads but cannot decode: the load stands, the warm-up names the failure.
  auto engine = Engine::create(std::filesystem::path(SORVEL_TEST_MODELS) / "decoder_639",
                               {.intra_op_threads = 1, .window_threads = 1});
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  auto warm = engine->warm_up(16000);
  ASSERT_FALSE(warm.has_value());
  EXPECT_EQ(warm.error().kind(), TranscribeError::Kind::Shape);
  EXPECT_NE(warm.error().text().find("decoder"), std::string::npos) << warm.error().display();
}

TEST(Engine, TokensEndingInTheLeadInAreDropped) {
  // a token scripted into the first frame of the audio (global frame 0) ends after frame 0 and stays
  FakeEngine f;
  std::vector<float> audio(48000, 0.0F);
  scripted::put_token(audio, 0, 8, 2, 0);
  auto tokens = f.engine.transcribe_tokens(audio, std::nullopt);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(*tokens, (std::vector<TokenRecord>{{8, 0, 2, 1.0F}}));
  EXPECT_EQ(drop_lead_in_tokens({{8, -3, 3, 1.0F}, {8, -3, 4, 1.0F}, {8, 0, 0, 1.0F}, {8, -1, 2, 1.0F}}),
            (std::vector<TokenRecord>{{8, -3, 4, 1.0F}, {8, -1, 2, 1.0F}}));
}

TEST(Engine, ConfidenceTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, float>> tokens;  // id, 1 - probability
    std::string text;
    float confidence;
  };
  const std::vector<Case> cases{
      {"probabilities 0.02 and 0.04 give the floor", {{2, 0.98F}, {4, 0.96F}}, "w2 w4", 0.1F},
      {"one certain token", {{2, 0.0F}}, "w2", 1.0F},
      {"the mean", {{2, 0.5F}, {3, 0.25F}}, "w2p3", 0.625F},
      // <unk> texts vanish from the transcript but still count for the confidence
      {"only unknown tokens", {{0, 0.5F}, {0, 0.75F}}, "", 0.375F},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    std::vector<float> audio(64000, 0.0F);
    std::size_t frame = 5;
    for (auto [id, q] : c.tokens) {
      scripted::put_token(audio, frame, id, 2, q);
      frame += 2;
    }
    auto out = f.engine.transcribe(audio, std::nullopt);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->text, c.text) << c.name;
    EXPECT_FLOAT_EQ(out->confidence, c.confidence) << c.name;
    EXPECT_EQ(out->words.size(), c.text.empty() ? 0U : c.tokens.size()) << c.name;
  }
}

TEST(Engine, ZeroWindowThreadsCountAsOne) {
  FakeEngine f(0);
  EXPECT_EQ(f.engine.config().window_threads, 1U);
  auto created = Engine::create(kScriptedModel, {.intra_op_threads = 1, .window_threads = 0});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->config().window_threads, 1U);
  auto audio = scripted::speech(40, 3);
  auto tokens = created->transcribe_tokens(audio.samples, std::nullopt);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(*tokens, audio.tokens);
}

TEST(Engine, CreateReportsLoadErrors) {
  auto missing = Engine::create("/nonexistent/model", {.intra_op_threads = 1, .window_threads = 2});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TranscribeError::Kind::ModelLoad);
  auto no_joint = Engine::create(std::filesystem::path(SORVEL_TEST_MODELS) / "missing_joint",
                                 {.intra_op_threads = 1, .window_threads = 2});
  ASSERT_FALSE(no_joint.has_value());
  EXPECT_EQ(no_joint.error().kind(), TranscribeError::Kind::ModelLoad);
}

TEST(Engine, CreateChecksTheSettingsBeforeItTouchesTheFolder) {
  EngineConfig config = EngineConfig::with_window_threads(2);
  config.durations.clear();
  auto refused = Engine::create("/nonexistent/model", config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TranscribeError::Kind::InvalidConfig);
}

/// 60 s of murmur with the same loudness everywhere: hard cuts, four windows
/// [0, 430080), [253440, 732160), [555520, 960000), [857600, 960000).
std::vector<float> four_windows() {
  std::vector<float> audio(960000, 0.0F);
  for (std::size_t f = 0; f < 750; ++f) {
    scripted::put_murmur(audio, f);
  }
  return audio;
}

TEST(WindowedTranscription, TheFirstErrorIsReturned) {
  for (std::size_t threads : {1UL, 2UL}) {
    auto audio = four_windows();
    audio[400 * 1280 + 3] = fake::kFailMark;  // frame 400 lies in the second window only
    FakeEngine f(threads);
    auto out = f.engine.transcribe(audio, std::nullopt);
    ASSERT_FALSE(out.has_value()) << threads;
    EXPECT_EQ(out.error().display(), "inference: encoder: scripted failure") << threads;
    if (threads == 1) {
      EXPECT_EQ(f.encoder->runs, 2U) << "windows after the failed one are not started";
    }
  }
}

TEST(WindowedTranscription, AnExceptionBecomesAnInferenceError) {
  auto audio = four_windows();
  audio[400 * 1280 + 3] = fake::kThrowMark;
  FakeEngine f(2);
  auto out = f.engine.transcribe(audio, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "inference: windowed decode panicked: scripted exception");

  std::vector<float> short_audio(48000, 0.0F);
  short_audio[10 * 1280 + 3] = fake::kThrowMark;
  auto single = f.engine.transcribe(short_audio, std::nullopt);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().display(), "inference: single-window thread panicked: scripted exception");
}

TEST(WindowedTranscription, WindowResultsComeBackInOrder) {
  // decode_windows alone, a short last window (under 2 frames) included: it contributes an empty entry
  ModelGraphs g = fake::graphs();
  const WindowDecoder decoder(EngineConfig::with_window_threads(2), std::move(g.encoder), std::move(g.decoder),
                              std::move(g.joint), std::make_shared<const Vocabulary>(testvocab::scripted_vocab()));
  std::vector<float> audio(40 * 1280 + 1000, 0.0F);
  std::vector<WindowSpan> windows;
  for (std::size_t i = 0; i < 10; ++i) {
    scripted::put_token(audio, 4 * i + 1, static_cast<std::uint32_t>(2 * i + 2), 1, 0);
    windows.push_back({4 * i * 1280, (4 * i + 4) * 1280, 0, static_cast<std::int32_t>(4 * i), false});
  }
  windows.push_back({40 * 1280, audio.size(), 0, 40, true});
  for (std::size_t threads : {1UL, 2UL, 4UL}) {
    auto out = decode_windows(audio, windows, decoder, threads, std::nullopt);
    ASSERT_TRUE(out.has_value()) << threads;
    ASSERT_EQ(out->size(), 11U);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ((*out)[i], (std::vector<TokenRecord>{
                               {static_cast<std::uint32_t>(2 * i + 2), static_cast<std::int32_t>(4 * i + 1), 1, 1.0F}}))
          << threads << " " << i;
    }
    EXPECT_TRUE(out->back().empty());
  }
  windows.push_back({0, audio.size() + 1, 0, 0, true});
  auto bad = decode_windows(audio, windows, decoder, 2, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TranscribeError::Kind::Shape);
}

TEST(WindowedTranscription, OneEngineServesSeveralCallersAtOnce) {
  FakeEngine f(2);
  const auto a = scripted::speech(60, 21);
  const auto b = scripted::speech(45, 22);
  std::expected<std::vector<TokenRecord>, TranscribeError> ra = std::vector<TokenRecord>{};
  std::expected<std::vector<TokenRecord>, TranscribeError> rb = std::vector<TokenRecord>{};
  {
    std::jthread ta([&] { ra = f.engine.transcribe_tokens(a.samples, std::nullopt); });
    std::jthread tb([&] { rb = f.engine.transcribe_tokens(b.samples, std::nullopt); });
  }
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(*ra, a.tokens);
  EXPECT_EQ(*rb, b.tokens);
}

// The scripted graphs read the token stream out of the audio; a correct windowed path gives it back exactly.
// The stream has no case variants and no gap over voiced audio that lacks words, so neither the case clean-up nor
// seam repair may change a token; the 2 s murmur pauses are voiced gaps in which seam repair decodes again and
// must find nothing to insert. The cases are the benchmark's recordings (seed 42) and the engine's reference
// cases; each runs the encoder once per planned window and once per distinct repair window (with murmur in every
// third pause, 60 s of seed 42 tries 6 repair windows of which 2 have a start already decoded).
TEST(EndToEnd, ScriptedSpeechComesBackThroughTheWindowedPath) {
  auto engine1 = Engine::create(kScriptedModel, {.intra_op_threads = 1, .window_threads = 1});
  auto engine2 = Engine::create(kScriptedModel, {.intra_op_threads = 1, .window_threads = 2});
  ASSERT_TRUE(engine1.has_value()) << engine1.error().display();
  ASSERT_TRUE(engine2.has_value()) << engine2.error().display();
  struct Case {
    double seconds;
    std::uint32_t seed;
    std::size_t murmur_every;
    std::uint64_t encoder_runs;
  };
  for (const Case& c : std::vector<Case>{{21, 42, 0, 2},
                                         {60, 42, 0, 4},
                                         {60, 42, 3, 8},
                                         {60, 1, 0, 4},
                                         {60, 2, 3, 10},
                                         {300, 7, 0, 16},
                                         {300, 8, 4, 46}}) {
    const auto audio = scripted::speech(c.seconds, c.seed, c.murmur_every);
    ASSERT_GT(audio.tokens.size(), c.seconds * 2);
    for (const Engine* engine : {&*engine1, &*engine2}) {
      const GraphRunTotals before = graph_run_totals();
      auto tokens = engine->transcribe_tokens(audio.samples, std::nullopt);
      const GraphRunTotals after = graph_run_totals();
      const std::string name = std::to_string(static_cast<int>(c.seconds)) + " s, seed " + std::to_string(c.seed) +
                               ", murmur " + std::to_string(c.murmur_every) + ", " +
                               std::to_string(engine->config().window_threads) + " window threads";
      ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
      EXPECT_EQ(*tokens, audio.tokens) << name;
      EXPECT_EQ(after.encoder_runs - before.encoder_runs, c.encoder_runs) << name;
    }
    auto out = engine2->transcribe(audio.samples, std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text, tokens_to_text(audio.tokens, engine2->vocabulary()));
    EXPECT_EQ(out->words.size(), audio.tokens.size());
  }
}

using tool_run::run_command;
using tool_run::TempWav;

std::string tool_command(const TempWav& wav) {
  return std::string(SORVEL_TRANSCRIBE) + " " + kScriptedModel.string() + " " + wav.path.string();
}

TEST(EndToEnd, TheCommandLineToolPrintsTheTranscript) {
  const auto audio = scripted::speech(40, 11);
  const TempWav wav(audio.samples, "text");
  const std::string base = tool_command(wav);
  auto [status, output] = run_command(base + " --language en");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, tokens_to_text(audio.tokens, testvocab::scripted_vocab()) + "\n");

  // The timing options leave the plain output alone.
  auto [timed_status, timed_output] = run_command(base + " --threads 1 --window-threads 1 --runs 1");
  EXPECT_EQ(timed_status, 0);
  EXPECT_EQ(timed_output, output);

  for (const char* bad :
       {" --language xx", " --threads 0", " --window-threads x", " --runs -1", " --runs", " --frobnicate 1"}) {
    auto [bad_status, bad_output] = run_command(base + bad + " 2>&1");
    EXPECT_NE(bad_status, 0) << bad;
    EXPECT_EQ(bad_output.find(tokens_to_text(audio.tokens, testvocab::scripted_vocab())), std::string::npos) << bad;
  }
  EXPECT_NE(run_command(base + " --language xx 2>&1").second.find("unknown language code"), std::string::npos);
}

TEST(EndToEnd, TheCommandLineToolReportsTimesAndCountsAsJson) {
  struct Case {
    double seconds;
    std::size_t runs;
    const char* extra;
  };
  auto engine = Engine::create(kScriptedModel, {.intra_op_threads = 1, .window_threads = 2});
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  std::set<std::string> checksums;
  for (const Case& c : std::vector<Case>{{5, 0, ""}, {40, 3, " --warm-up"}, {70, 2, ""}}) {
    const auto audio = scripted::speech(c.seconds, 5);
    const TempWav wav(audio.samples, "json");
    auto [status, output] = run_command(tool_command(wav) + " --json --threads 1 --window-threads 2 --runs " +
                                        std::to_string(c.runs) + c.extra);
    ASSERT_EQ(status, 0) << output;
    const auto json = nlohmann::json::parse(output);
    SCOPED_TRACE(output);

    EXPECT_EQ(json.at("text"), tokens_to_text(audio.tokens, testvocab::scripted_vocab()));
    EXPECT_EQ(json.at("tokens"), audio.tokens.size());
    const std::string checksum = json.at("token_checksum");
    EXPECT_EQ(checksum.size(), 16U);
    EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos);
    checksums.insert(checksum);
    std::size_t windows = 1;
    if (audio.samples.size() > engine->single_window_limit()) {
      const auto geometry = PlanGeometry::from(engine->config());
      windows = build_windows(audio.samples.size(), plan_cuts(audio.samples, engine->config()), geometry.window,
                              geometry.step, geometry.left)
                    .size();
      EXPECT_GT(windows, 1U);
    }
    EXPECT_EQ(json.at("windows"), windows);
    // Every window runs the preprocessor and the encoder once, seam repair's too; the decoder runs once per
    // window walk and once per emitted token.
    const auto& graph_runs = json.at("graph_runs");
    EXPECT_EQ(graph_runs.at("encoder"), graph_runs.at("preprocessor"));
    if (windows == 1) {
      EXPECT_EQ(graph_runs.at("encoder"), 1);
      EXPECT_EQ(graph_runs.at("decoder"), audio.tokens.size() + 1);
    } else {
      EXPECT_GE(graph_runs.at("encoder").get<std::size_t>(), windows);
      EXPECT_GT(graph_runs.at("decoder").get<std::size_t>(), audio.tokens.size() + windows);
    }
    EXPECT_GT(graph_runs.at("joint").get<std::size_t>(), graph_runs.at("decoder").get<std::size_t>());
    EXPECT_EQ(json.at("runs"), c.runs);
    EXPECT_EQ(json.at("threads"), 1);
    EXPECT_EQ(json.at("window_threads"), 2);
    EXPECT_EQ(json.contains("warm_up_ms"), std::string_view(c.extra).find("warm-up") != std::string_view::npos);
    for (const char* field : {"load_ms", "first_ms", "transcribe_ms", "peak_rss_mb"}) {
      EXPECT_GT(json.at(field).get<double>(), 0.0) << field;
    }
    const auto& graphs = json.at("run_ms");
    double sum = 0.0;
    for (const char* graph : {"preprocessor", "encoder", "decoder", "joint"}) {
      EXPECT_GT(graphs.at(graph).get<double>(), 0.0) << graph;
      sum += graphs.at(graph).get<double>();
    }
    EXPECT_NEAR(graphs.at("total").get<double>(), sum, 1e-6 * std::max(sum, 1.0));
    // The load's own split: a folder without a prepared encoder opens encoder.onnx, and the sessions'
    // creation is part of the load.
    const auto& load = json.at("load");
    EXPECT_EQ(load.at("encoder_file"), "encoder.onnx");
    EXPECT_FALSE(load.contains("prepared_skipped"));
    double created = 0.0;
    for (const char* graph : {"preprocessor_ms", "encoder_ms", "decoder_ms", "joint_ms"}) {
      EXPECT_GT(load.at(graph).get<double>(), 0.0) << graph;
      created += load.at(graph).get<double>();
    }
    EXPECT_LE(created, json.at("load_ms").get<double>());
    // Time inside the graphs is part of the transcription's time, never more.
    EXPECT_LE(graphs.at("total").get<double>(), json.at("transcribe_ms").get<double>() * 1.05 + 1.0);
  }
  EXPECT_EQ(checksums.size(), 3U) << "other tokens, another checksum";
}

}  // namespace
}  // namespace sorvel
