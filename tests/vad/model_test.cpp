// The built-in model on real audio: silence and noise are rejected, a spoken sentence is speech.
#include "audio/resample.hpp"
#include "log/log.hpp"
#include "vad/session_internal.hpp"
#include "vad/vad.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nuvek::vad {
namespace {

namespace fs = std::filesystem;

// The generator is seeded, so one seed repeats the same samples on every run with the same
// standard library. Both ends are included, so 300 gives -300 to 300. The amplitude must lie
// between 0 and 32767: the distribution needs its lower bound no greater than its upper, and the
// cast to 16 bits must not change the value.
std::vector<std::int16_t> noise(std::size_t n, int amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(dist(gen));
  return out;
}

// A sentence spoken by espeak-ng, read back with libsndfile and brought to 16 kHz by the product's resampler.
std::vector<std::int16_t> spoken_sentence() {
  // Synthesised once per process, on the first call, and initialising a static local is
  // thread-safe. A failure is kept as well: the empty vector comes back on each later call, which
  // is why the tests assert on the size before they use the samples.
  static const std::vector<std::int16_t> samples = [] {
    const fs::path dir = fs::path(NUVEK_BINARY_DIR) / "test_vad";
    fs::create_directories(dir);
    // One file per process: CTest runs every test as a process of its own, several at once.
    const fs::path wav = dir / ("sentence-" + std::to_string(::getpid()) + ".wav");
    const std::string command = "espeak-ng -w '" + wav.string() +
                                "' 'The quick brown fox jumps over the lazy dog, and then it runs away "
                                "into the forest before the hunters arrive.'";
    // A missing espeak-ng also ends here, because the shell then returns a non-zero status.
    if (std::system(command.c_str()) != 0) return std::vector<std::int16_t>{};
    // libsndfile wants the format field zeroed before a file is opened for reading, so the braces
    // matter.
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    if (file == nullptr) return std::vector<std::int16_t>{};
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    fs::remove(wav);
    // The read may deliver fewer frames than the header announced. Cutting the buffer to what
    // arrived keeps made-up zeros off the end of the sentence.
    frames.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));
    auto resampled = audio::resample_to_16k_mono(frames, static_cast<std::uint32_t>(info.samplerate),
                                                 static_cast<std::uint16_t>(info.channels));
    return resampled ? *resampled : std::vector<std::int16_t>{};
  }();
  return samples;
}

// Scores a whole recording with the real model and returns the probability of each chunk. The one
// state lives as long as the call, so it links the chunks of this recording and starts fresh for
// the next.
std::vector<float> probabilities(std::span<const std::int16_t> samples) {
  VadState state;
  std::vector<float> out;
  auto verdict = vad_score_chunks(
      samples,
      [&](std::span<const std::int16_t> chunk) {
        // The result goes back unchanged, error included, so a failed inference ends the scoring
        // and shows up in the verdict checked below.
        auto p = score_vad_chunk(state, chunk);
        if (p) out.push_back(*p);
        return p;
      },
      VadConfig{});
  EXPECT_TRUE(verdict) << verdict.error();
  return out;
}

TEST(VadModel, EmbeddedBlockIsTheCheckedModelWithItsInterface) {
  EXPECT_EQ(vad_model_bytes().size(), 2'327'524u);
  ASSERT_EQ(VAD_SESSION().failure(), std::nullopt);

  // The interface the inference step relies on, read from the session made over the embedded block.
  auto session = build_vad_session(vad_model_bytes());
  ASSERT_TRUE(session) << session.error();
  auto inputs = sorvel::ort::input_infos(session->get());
  auto outputs = sorvel::ort::output_infos(session->get());
  ASSERT_TRUE(inputs && outputs);
  // Fatal, because the lines below index three inputs; the same goes for the two outputs further
  // down.
  ASSERT_EQ(inputs->size(), 3u);
  EXPECT_EQ((*inputs)[0].name, "input");
  EXPECT_EQ((*inputs)[0].element, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ((*inputs)[1].name, "state");
  EXPECT_EQ((*inputs)[1].element, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ((*inputs)[2].name, "sr");
  EXPECT_EQ((*inputs)[2].element, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  // No dimensions means that the sample rate is a scalar, not a tensor of length one.
  EXPECT_TRUE((*inputs)[2].dims.empty());
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].name, "output");
  EXPECT_EQ((*outputs)[1].name, "stateN");
}

TEST(VadModel, SilenceAndLowNoiseAreNoSpeech) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
  };
  // Even the short press fills more than two chunks: 1600 samples make ceil(1600 / 512) = 4. With
  // a run of three needed, the low scores have to reject it, not its length.
  const std::vector<Case> cases = {
      {"two seconds of digital silence", std::vector<std::int16_t>(32000, 0)},
      {"two seconds of low white noise", noise(32000, 300, 7)},
      {"a short press: 0.1 s of noise", noise(1600, 300, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = vad_gate(true, c.samples);
    EXPECT_EQ(gate.outcome, VadOutcome::NoSpeech);
    EXPECT_FALSE(gate.let_through());
    // Stricter than the verdict, which would still be NoSpeech with one or two isolated chunks at
    // or above 0.5.
    for (float p : probabilities(c.samples)) EXPECT_LT(p, 0.5f);
  }
}

TEST(VadModel, SpokenSentenceIsSpeech) {
  const auto sentence = spoken_sentence();
  ASSERT_GT(sentence.size(), 16000u) << "espeak-ng produced no usable audio";
  auto gate = vad_gate(true, sentence);
  ASSERT_EQ(gate.outcome, VadOutcome::SpeechDetected);
  ASSERT_TRUE(gate.verdict);
  // Rounds up, so a short last chunk counts as a whole one: 16001 samples give 16512 / 512 = 32.
  const auto chunks = static_cast<std::uint32_t>((sentence.size() + 511) / 512);
  // Most of a sentence spoken without pauses is speech.
  EXPECT_GT(gate.verdict->speech_chunks, chunks / 2);
  EXPECT_LE(gate.verdict->speech_chunks, chunks);
  // Each speech chunk stands for 512 / 16000 = 0.032 s, so 100 of them would make 3.2 s.
  EXPECT_FLOAT_EQ(gate.verdict->seconds, 512.0f * static_cast<float>(gate.verdict->speech_chunks) / 16000.0f);
}

TEST(VadModel, StateIsCarriedFromChunkToChunkAndStartsFreshPerRecording) {
  const auto sentence = spoken_sentence();
  ASSERT_GT(sentence.size(), 16000u);

  // The same recording scored twice, each time from a fresh state, gives the same probabilities and verdict.
  const auto first = probabilities(sentence);
  const auto second = probabilities(sentence);
  EXPECT_EQ(first, second);
  EXPECT_EQ(vad_gate(true, sentence).verdict, vad_gate(true, sentence).verdict);

  // The step updates the state, and the updated state changes what the same chunk scores.
  const std::span<const std::int16_t> chunk(sentence.data() + 8000, 512);
  // The chunk covers samples 8000 to 8511, which the size check above guarantees to exist.
  VadState carried;
  auto p1 = vad_infer(carried, chunk);
  ASSERT_TRUE(p1) << p1.error();
  EXPECT_NE(carried.state, VadState{}.state);
  auto p2 = vad_infer(carried, chunk);
  ASSERT_TRUE(p2) << p2.error();
  EXPECT_NE(*p1, *p2);
  VadState fresh;
  auto p3 = vad_infer(fresh, chunk);
  ASSERT_TRUE(p3);
  // A fresh state brings back the first score exactly, so the difference above comes from the
  // carried state and not from chance.
  EXPECT_EQ(*p1, *p3);
}

TEST(VadModel, ShortInputIsPaddedWithZeros) {
  const auto sentence = spoken_sentence();
  ASSERT_GT(sentence.size(), 16000u);
  std::vector<std::int16_t> padded(512, 0);
  std::copy_n(sentence.begin() + 8000, 100, padded.begin());
  VadState a, b;
  auto short_p = vad_infer(a, std::span<const std::int16_t>(sentence.data() + 8000, 100));
  auto padded_p = vad_infer(b, padded);
  ASSERT_TRUE(short_p && padded_p);
  EXPECT_EQ(*short_p, *padded_p);
  // The states must match too, or a short chunk would change the scores of whatever follows it.
  EXPECT_EQ(a.state, b.state);
}

TEST(VadModel, ConcurrentRecordingsShareTheSessionSafely) {
  const auto sentence = spoken_sentence();
  ASSERT_GT(sentence.size(), 16000u);
  // Computed before any thread starts, as the serial reference the threads are held to.
  const auto expected = probabilities(sentence);
  std::vector<std::vector<float>> results(4);
  {
    // Leaving this scope joins the threads, so the results are complete before they are compared.
    std::vector<std::jthread> threads;
    // Each thread writes to its own element, and the vector is not resized meanwhile, so the
    // threads need no lock of their own.
    for (auto& r : results) threads.emplace_back([&] { r = probabilities(sentence); });
  }
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(VadGate, DisabledDoesNotRunTheDetector) {
  // A slot that could only fail: when switched off the detector is not even asked.
  VadSessionSlot broken(std::unexpected(std::string("never used")));
  auto gate = vad_gate(false, std::vector<std::int16_t>(32000, 0), broken);
  EXPECT_EQ(gate.outcome, VadOutcome::Disabled);
  EXPECT_TRUE(gate.let_through());
  EXPECT_FALSE(gate.error);
}

TEST(VadGate, DamagedModelFailsOpenEveryTimeWithTheSameText) {
  struct Case {
    const char* name;
    std::vector<std::byte> model;
  };
  const auto real = vad_model_bytes();
  std::vector<Case> cases = {
      {"empty", {}},
      {"not a model", std::vector<std::byte>(4096, std::byte{0x5a})},
      {"truncated", std::vector<std::byte>(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(real.size() / 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VadSessionSlot slot(build_vad_session(c.model));
    // Taken once and compared with every later error: the slot has to repeat this text and not
    // word it anew.
    const auto failure = slot.failure();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->empty());

    std::string captured;
    log::install_for_test(log::Options{.colour = false}, &captured);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Silence is the telling input here: a working detector would answer NoSpeech and hold it
      // back, so letting it through can only come from the failure.
      auto gate = vad_gate(true, std::vector<std::int16_t>(32000, 0), slot);
      EXPECT_EQ(gate.outcome, VadOutcome::ErrorFailOpen);
      EXPECT_TRUE(gate.let_through());
      EXPECT_EQ(gate.error, failure);
    }
    // Ends the capture before the string it writes to goes out of scope at the end of this turn.
    log::install_for_test(log::Options{});
    EXPECT_NE(captured.find("WARN nuvek_core::vad: voice-activity detector failed, audio let through "
                            "(best-effort, ignored): " +
                            *failure),
              std::string::npos)
        << captured;

    VadState state;
    auto p = slot.infer(state, std::vector<std::int16_t>(512, 0));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), *failure);
    // A failed step leaves the caller's state as it was.
    EXPECT_EQ(state.state, VadState{}.state);
  }
}

TEST(VadGate, EmptyRecordingIsNoSpeech) {
  auto gate = vad_gate(true, {});
  EXPECT_EQ(gate.outcome, VadOutcome::NoSpeech);
  EXPECT_EQ(VAD_SESSION().failure(), std::nullopt);
}

}  // namespace
}  // namespace nuvek::vad
