// Resampling a whole dictation to 16 kHz mono, as the pipeline does once per recording. The "x_realtime"
// counter is seconds of audio per second of work on one core; the target is at least 200.
#include "audio/resample.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

std::vector<float> stereo_48k(int seconds) {
  constexpr uint32_t kRate = 48000;
  std::vector<float> s(static_cast<size_t>(seconds) * kRate * 2);
  for (size_t i = 0; i < s.size() / 2; ++i) {
    float t = static_cast<float>(i) / kRate;
    s[2 * i] = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * t);
    s[2 * i + 1] = 0.2f * std::sin(2 * std::numbers::pi_v<float> * 1250.0f * t);
  }
  return s;
}

void BM_Resample48kStereo(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto input = stereo_48k(seconds);
  for (auto _ : state) {
    auto out = nuvek::audio::resample_to_16k_mono(input, 48000, 2);
    benchmark::DoNotOptimize(out);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resample48kStereo)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

void BM_Resample44kMono(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  std::vector<float> input(static_cast<size_t>(seconds) * 44100);
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
  for (auto _ : state) {
    auto out = nuvek::audio::resample_to_16k_mono(input, 44100, 1);
    benchmark::DoNotOptimize(out);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resample44kMono)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
