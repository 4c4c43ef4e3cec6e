// Scoring a 60-second recording with the built-in model on one thread. "realtime" is seconds of audio scored
// per second of wall time; the target is at least 100.
#include "vad/session_internal.hpp"
#include "vad/vad.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kSeconds = 60;
constexpr std::size_t kRate = 16000;

// Low noise with bursts of a voiced-like harmonic signal, so both branches of the decision are exercised.
std::vector<std::int16_t> recording() {
  std::mt19937 gen(42);
  std::normal_distribution<float> hiss(0.0f, 200.0f);
  std::vector<std::int16_t> out(kSeconds * kRate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float t = static_cast<float>(i) / kRate;
    const bool voiced = (i / (kRate / 2)) % 3 != 0;
    float v = hiss(gen);
    if (voiced) {
      for (int h = 1; h <= 5; ++h) v += 3000.0f / h * std::sin(2.0f * 3.14159265f * 140.0f * h * t);
    }
    out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  return out;
}

void BM_VadScoreChunks60s(benchmark::State& state) {
  const auto samples = recording();
  if (auto failure = nuvek::vad::VAD_SESSION().failure()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  for (auto _ : state) {
    nuvek::vad::VadState vad_state;
    auto verdict = nuvek::vad::vad_score_chunks(
        samples, [&](std::span<const std::int16_t> chunk) { return nuvek::vad::score_vad_chunk(vad_state, chunk); },
        nuvek::vad::VadConfig{});
    if (!verdict) {
      state.SkipWithError(verdict.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VadScoreChunks60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
