// The speech decision over chunk probabilities, with a scorer that plays back a script.
#include "vad/vad.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvek::vad {
namespace {

// Returns the scripted probabilities in order (the last one again once the script runs out) and remembers the
// length of every chunk it was given; fails on the chunk `fail_at` when set.
struct ScriptedScorer {
  std::vector<float> script;
  std::optional<std::size_t> fail_at;
  std::vector<std::size_t> chunk_sizes;

  VadScorer scorer() {
    return [this](std::span<const std::int16_t> chunk) -> std::expected<float, std::string> {
      const std::size_t index = chunk_sizes.size();
      chunk_sizes.push_back(chunk.size());
      if (fail_at && index == *fail_at) return std::unexpected(std::string("chunk failed"));
      return script.empty() ? 0.0f : script[std::min(index, script.size() - 1)];
    };
  }
};

struct Case {
  const char* name;
  std::vector<float> probabilities;
  std::size_t samples;  // 0: one full chunk per probability
  VadVerdict expected;
};

TEST(VadScoreChunks, DecidesFromRunsAndCounts) {
  const std::vector<Case> cases = {
      {"run after a gap counts every chunk above",
       {0.9f, 0.9f, 0.2f, 0.9f, 0.9f, 0.9f},
       0,
       VadVerdict::speech_of(0.16f, 5)},
      {"four above but no run of three", {0.9f, 0.9f, 0.2f, 0.9f, 0.9f}, 0, VadVerdict::no_speech()},
      {"exactly the threshold counts", {0.5f, 0.5f, 0.5f}, 0, VadVerdict::speech_of(0.096f, 3)},
      {"just below the threshold does not", {0.4999f, 0.5f, 0.5f}, 0, VadVerdict::no_speech()},
      {"chunks after the run still count", {0.9f, 0.9f, 0.9f, 0.1f, 0.8f}, 0, VadVerdict::speech_of(0.128f, 4)},
      {"two full chunks can never be speech", {1.0f, 1.0f}, 1024, VadVerdict::no_speech()},
      {"a one-sample last chunk counts as a whole one", {1.0f, 1.0f, 1.0f}, 1025, VadVerdict::speech_of(0.096f, 3)},
      {"silence", {0.01f, 0.02f, 0.03f, 0.04f}, 0, VadVerdict::no_speech()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.samples != 0 ? c.samples : c.probabilities.size() * 512;
    const std::vector<std::int16_t> samples(n, 100);
    ScriptedScorer scripted{c.probabilities};
    auto verdict = vad_score_chunks(samples, scripted.scorer(), VadConfig{});
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(verdict->speech, c.expected.speech);
    EXPECT_EQ(verdict->speech_chunks, c.expected.speech_chunks);
    EXPECT_FLOAT_EQ(verdict->seconds, c.expected.seconds);
    // Every chunk is scored, in order, once: ceil(n / 512) of them.
    EXPECT_EQ(scripted.chunk_sizes.size(), (n + 511) / 512);
  }
}

TEST(VadScoreChunks, CutsIntoChunksOfTheConfiguredLengthWithAShorterLast) {
  ScriptedScorer scripted{{0.0f}};
  const std::vector<std::int16_t> samples(1025);
  ASSERT_TRUE(vad_score_chunks(samples, scripted.scorer(), VadConfig{}));
  EXPECT_EQ(scripted.chunk_sizes, (std::vector<std::size_t>{512, 512, 1}));
}

TEST(VadScoreChunks, EmptyRecordingIsNoSpeechWithoutScoring) {
  ScriptedScorer scripted{{1.0f}};
  auto verdict = vad_score_chunks({}, scripted.scorer(), VadConfig{});
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, VadVerdict::no_speech());
  EXPECT_TRUE(scripted.chunk_sizes.empty());
}

TEST(VadScoreChunks, FirstScoringErrorEndsTheScoring) {
  // The run would be complete at chunk 3; the failure on chunk 2 comes first and nothing after it is scored.
  ScriptedScorer scripted{{1.0f}, 1};
  const std::vector<std::int16_t> samples(512 * 6);
  auto verdict = vad_score_chunks(samples, scripted.scorer(), VadConfig{});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "chunk failed");
  EXPECT_EQ(scripted.chunk_sizes.size(), 2u);
}

TEST(VadScoreChunks, ZeroLengthsAreErrorsNotEndlessLoops) {
  ScriptedScorer scripted{{1.0f}};
  const std::vector<std::int16_t> samples(512);
  EXPECT_FALSE(vad_score_chunks(samples, scripted.scorer(), VadConfig{.chunk_samples = 0}));
  EXPECT_FALSE(vad_score_chunks(samples, scripted.scorer(), VadConfig{.sample_rate = 0}));
  EXPECT_TRUE(scripted.chunk_sizes.empty());
}

TEST(VadOutcome, Texts) {
  EXPECT_EQ(outcome_text(VadOutcome::Disabled), "disabled");
  EXPECT_EQ(outcome_text(VadOutcome::NoSpeech), "no_speech");
  EXPECT_EQ(outcome_text(VadOutcome::SpeechDetected), "speech_detected");
  EXPECT_EQ(outcome_text(VadOutcome::ErrorFailOpen), "error_fail_open");
}

}  // namespace
}  // namespace nuvek::vad
