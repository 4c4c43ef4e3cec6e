// The recorder's analysis while the user speaks, against what the pipeline computes from the whole recording:
// the same 16 kHz samples and the same voice-activity scores and decision, bit for bit.
#include "../audio/support.hpp"
#include "support.hpp"

#include "audio/recorder.hpp"
#include "audio/resample.hpp"
#include "vad/vad.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace nuvek::engine::test {
namespace {

using domain::DictationOutcomeKind;

// A sentence from espeak-ng at its own rate (22050 Hz), mono 16-bit, read from the WAV it writes to its output.
const std::vector<int16_t>& spoken() {
  static const std::vector<int16_t> samples = [] {
    std::vector<int16_t> out;
    FILE* pipe = popen("espeak-ng --stdout 'Please send the report to the whole team before noon tomorrow.'", "r");
    if (pipe == nullptr) return out;
    std::vector<char> bytes;
    char buffer[65536];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    pclose(pipe);
    // The samples follow the "data" tag and its length.
    for (size_t i = 12; i + 8 <= bytes.size(); ++i) {
      if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
        const size_t start = i + 8;
        out.resize((bytes.size() - start) / 2);
        std::memcpy(out.data(), bytes.data() + start, out.size() * 2);
        break;
      }
    }
    return out;
  }();
  return samples;
}

// The sentence brought to 48 kHz stereo frames by repeating samples (the capture's usual format; exactness of
// the pitch does not matter here), with silence of the given lengths around it.
std::vector<int16_t> recording(double silence_before_s, bool speech, double silence_after_s) {
  std::vector<int16_t> out(static_cast<size_t>(silence_before_s * 48000) * 2, 0);
  if (speech) {
    for (size_t i = 0; i < spoken().size() * 48000 / 22050; ++i) {
      const int16_t s = spoken()[i * 22050 / 48000];
      out.push_back(s);
      out.push_back(s);
    }
  }
  out.resize(out.size() + static_cast<size_t>(silence_after_s * 48000) * 2, 0);
  return out;
}

std::vector<float> whole_scores(std::span<const int16_t> samples) {
  std::vector<float> scores;
  vad::VadState state;
  auto verdict = vad::vad_score_chunks(
      samples,
      [&](std::span<const int16_t> chunk) {
        auto p = vad::score_vad_chunk(state, chunk);
        if (p) scores.push_back(*p);
        return p;
      },
      vad::VadConfig{});
  EXPECT_TRUE(verdict) << verdict.error();
  return scores;
}

class RecordingAnalysis : public ::testing::Test {
 protected:
  audio::test::TempDataHome home;
  boost::asio::thread_pool pool{2};
  audio::test::FakeBackend backend;

  RecordingAnalysis() {
    backend.devices = {
        audio::test::FakeDevice{"Mic", {platform::InputConfigRange{48000, 48000, 2, platform::SampleFormat::I16}}}};
    backend.default_index = 0;
  }
  ~RecordingAnalysis() override { pool.join(); }

  // Records `samples` in buffers of `buffer` samples as the capture layer would hand them over, with the
  // pipeline's analysis, and stops.
  audio::CapturedClip record(const std::vector<int16_t>& samples, size_t buffer, audio::AnalysisOptions options) {
    auto rec = audio::start_capture(backend, pool.get_executor(), std::nullopt, std::move(options));
    EXPECT_TRUE(rec);
    if (!rec) return {};
    auto& stream = *backend.streams.back();
    for (size_t at = 0; at < samples.size(); at += buffer)
      stream.deliver_i16(
          std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + buffer))));
    auto clip = std::move(*rec).stop_blocking();
    EXPECT_TRUE(clip);
    return clip ? std::move(*clip) : audio::CapturedClip{};
  }
};

TEST_F(RecordingAnalysis, StreamedSamplesScoresAndDecisionEqualTheWholeRecordings) {
  ASSERT_GT(spoken().size(), 22050u) << "espeak-ng produced no usable audio";
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    size_t buffer;
    vad::VadOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"speech", recording(0.5, true, 0.5), 960, vad::VadOutcome::SpeechDetected},
      {"silence", recording(4.0, false, 0.0), 1922, vad::VadOutcome::NoSpeech},
      {"speech at the very end", recording(3.0, true, 0.0), 441, vad::VadOutcome::SpeechDetected},
      {"shorter than one chunk", recording(0.02, false, 0.0), 96, vad::VadOutcome::NoSpeech},
      {"one odd sample", std::vector<int16_t>{1200}, 1, vad::VadOutcome::NoSpeech},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clip = record(c.samples, c.buffer, recording_analysis(EngineDeps{}));
    ASSERT_NE(clip.analysis, nullptr);
    ASSERT_EQ(clip.samples.size(), c.samples.size());

    auto whole = audio::resample_to_16k_mono(clip.samples, clip.sample_rate, clip.channels);
    ASSERT_TRUE(whole);
    EXPECT_EQ(clip.analysis->samples_16k, *whole);
    ASSERT_TRUE(clip.analysis->chunk_scores);
    const std::vector<float> expected = whole_scores(*whole);
    EXPECT_TRUE(std::ranges::equal(*clip.analysis->chunk_scores, expected, [](float a, float b) {
      return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    }));

    const auto streamed =
        vad::vad_gate(true, *whole, vad::replay_scores(*clip.analysis->chunk_scores, vad::VadConfig{}));
    const auto computed = vad::vad_gate(true, *whole);
    EXPECT_EQ(computed.outcome, c.outcome);
    EXPECT_EQ(streamed.outcome, computed.outcome);
    EXPECT_EQ(streamed.verdict, computed.verdict);
  }
}

TEST_F(RecordingAnalysis, AFailedScorerLeavesOnlyTheScoresOut) {
  // Fails on the third chunk: a partial list of scores would decide on part of the recording.
  int calls = 0;
  audio::AnalysisOptions options;
  options.score = [&calls](std::span<const int16_t>) -> std::expected<float, std::string> {
    if (++calls == 3) return std::unexpected(std::string("scripted failure"));
    return 0.9f;
  };
  auto clip = record(recording(1.0, false, 0.0), 960, std::move(options));
  ASSERT_NE(clip.analysis, nullptr);
  EXPECT_FALSE(clip.analysis->chunk_scores);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clip.analysis->samples_16k, *audio::resample_to_16k_mono(clip.samples, 48000, 2));

  // Without options the clip carries no analysis at all.
  auto rec = audio::start_capture(backend, pool.get_executor(), std::nullopt);
  ASSERT_TRUE(rec);
  auto plain = std::move(*rec).stop_blocking();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->analysis, nullptr);
}

// The pipeline takes what the recorder worked out when it is complete, and works it out itself otherwise.
TEST(Pipeline, UsesTheRecordersSamplesAndScoresWhenTheyAreComplete) {
  const audio::CapturedClip silence{std::vector<float>(48000, 0.0f), 16000, 1};
  const std::vector<int16_t> resampled = *audio::resample_to_16k_mono(silence.samples, 16000, 1);
  const size_t chunks = (resampled.size() + 511) / 512;
  struct Case {
    const char* name;
    std::shared_ptr<audio::ClipAnalysis> analysis;
    DictationOutcomeKind outcome;
    size_t recognised_samples;
  };
  auto analysis = [&](std::vector<int16_t> samples, std::optional<std::vector<float>> scores) {
    auto a = std::make_shared<audio::ClipAnalysis>();
    a->samples_16k = std::move(samples);
    a->chunk_scores = std::move(scores);
    return a;
  };
  const std::vector<int16_t> marked(20000, 100);
  const std::vector<Case> cases = {
      // Scores the recorder computed decide, even where scoring the silence here would find none.
      {"scores of speech", analysis(resampled, std::vector<float>(chunks, 0.9f)), DictationOutcomeKind::Delivered,
       resampled.size()},
      {"the recorder's samples", analysis(marked, std::vector<float>((20000 + 511) / 512, 0.9f)),
       DictationOutcomeKind::Delivered, 20000},
      {"no scores", analysis(resampled, std::nullopt), DictationOutcomeKind::NoSpeech, 0},
      {"scores that do not cover the samples", analysis(resampled, std::vector<float>(chunks - 1, 0.9f)),
       DictationOutcomeKind::NoSpeech, 0},
      {"no analysis", nullptr, DictationOutcomeKind::NoSpeech, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.deps.vad = nullptr;  // the built-in detector
    audio::CapturedClip clip = silence;
    clip.analysis = c.analysis;
    auto r = w.run(std::move(clip));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.outcome);
    EXPECT_EQ(w.stt->recognised_samples.load(), c.recognised_samples);
  }

  // A detector of the caller's own decides over the recorder's samples, never from its scores.
  World w;
  w.deps.vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
    return vad::VadVerdict::no_speech();
  };
  audio::CapturedClip clip = silence;
  clip.analysis = analysis(resampled, std::vector<float>(chunks, 0.9f));
  auto r = w.run(std::move(clip));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DictationOutcomeKind::NoSpeech);
}

}  // namespace
}  // namespace nuvek::engine::test
