// Stop → paste: the pipeline's own work for a 10 s recording with a recogniser that answers at once —
// resampling, the voice-activity gate, clean-up, finishing and the paste call (its deliberate 30 ms settle pause
// replaced by none, so only work is timed). The built-in detector's cost on the same recording is measured apart.
// BM_StopToPasteWithBuiltInDetector runs the real detector: /0 at stop over the whole recording, /1 with what
// the recorder worked out while the user spoke; BM_LastBlockAtStop is what is then left at stop.
#include "audio/resample.hpp"
#include "engine/engine.hpp"
#include "platform/headless/virtual_desktop.hpp"

#include "pipeline_deps.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

namespace {

using namespace nuvek;

class InstantStt final : public stt::SttEngine {
 public:
  stt::SttLabel label() const override { return {"instant", stt::SttPrecision::NotApplicable}; }
  boost::asio::awaitable<std::expected<stt::PreparedRecogniser, stt::PrepareError>> prepare() override {
    co_return stt::PreparedRecogniser{label(), std::make_shared<Prepared>()};
  }
  boost::asio::awaitable<stt::SttResult<stt::Transcript>> transcribe(stt::Samples) override {
    co_return stt::Transcript{kText, "instant", std::nullopt};
  }
  static constexpr const char* kText =
      "um so I think we should uh move the meeting to Thursday and send the notes to the whole team";

 private:
  struct Prepared final : stt::PreparedStt {
    boost::asio::awaitable<stt::SttResult<stt::Transcript>> transcribe(stt::Samples) override {
      co_return stt::Transcript{kText, "instant", std::nullopt};
    }
  };
};

audio::CapturedClip ten_seconds_at_48k() {
  audio::CapturedClip clip{{}, 48000, 1};
  clip.samples.resize(480000);
  for (size_t i = 0; i < clip.samples.size(); ++i)
    clip.samples[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 48000.0));
  return clip;
}

std::shared_ptr<engine::EngineDeps> bench_deps(runtime::Runtime& rt,
                                               std::shared_ptr<platform::VirtualDesktop> desktop) {
  return bench::pipeline_deps(rt, std::move(desktop), std::filesystem::temp_directory_path() / "nuvek-engine-bench",
                              std::make_shared<InstantStt>(), domain::Language::English);
}

void time_pipeline(benchmark::State& state, runtime::Runtime& rt, platform::VirtualDesktop& desktop,
                   std::shared_ptr<const engine::EngineDeps> deps, const audio::CapturedClip& clip) {
  for (auto _ : state) {
    auto r = rt.block_on(engine::run_pipeline_guarded(clip, deps));
    if (!r) state.SkipWithError(r.error().display().c_str());
    desktop.clear_calls();
  }
  rt.shutdown();
}

// What the recorder's worker hands over with the clip: the 16 kHz samples and the detector's chunk scores.
std::shared_ptr<const audio::ClipAnalysis> analysed(const audio::CapturedClip& clip) {
  auto a = std::make_shared<audio::ClipAnalysis>();
  a->samples_16k = *audio::resample_to_16k_mono(clip.samples, clip.sample_rate, clip.channels);
  std::vector<float> scores;
  vad::VadState vs;
  (void)vad::vad_score_chunks(
      a->samples_16k,
      [&](std::span<const int16_t> chunk) {
        auto p = vad::score_vad_chunk(vs, chunk);
        if (p) scores.push_back(*p);
        return p;
      },
      vad::VadConfig{});
  a->chunk_scores = std::move(scores);
  return a;
}

void BM_StopToPaste(benchmark::State& state) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto desktop = platform::VirtualDesktop::make();
  auto deps = bench_deps(rt, desktop);
  deps->vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
    return vad::VadVerdict::speech_of(9.0f, 280);
  };
  auto clip = ten_seconds_at_48k();
  if (state.range(0) == 1) clip.analysis = analysed(clip);
  time_pipeline(state, rt, *desktop, deps, clip);
}
BENCHMARK(BM_StopToPaste)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopToPasteWithBuiltInDetector(benchmark::State& state) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto desktop = platform::VirtualDesktop::make();
  auto deps = bench_deps(rt, desktop);
  auto clip = ten_seconds_at_48k();
  if (state.range(0) == 1) clip.analysis = analysed(clip);
  time_pipeline(state, rt, *desktop, deps, clip);
}
BENCHMARK(BM_StopToPasteWithBuiltInDetector)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recorder's worker at stop: the last 10 ms block of a 10 s recording resampled, the rest of the filter's
// tail produced, and the last chunk scored.
void BM_LastBlockAtStop(benchmark::State& state) {
  const auto clip = ten_seconds_at_48k();
  const size_t last = 480;
  const std::span<const float> all(clip.samples);
  for (auto _ : state) {
    state.PauseTiming();
    auto resampler = *audio::StreamingResampler::create(clip.sample_rate, clip.channels);
    std::vector<int16_t> out;
    resampler.push(all.first(all.size() - last), out);
    vad::VadState vs;
    size_t scored = 0;
    for (; scored + 512 <= out.size(); scored += 512)
      (void)vad::score_vad_chunk(vs, std::span<const int16_t>(out).subspan(scored, 512));
    state.ResumeTiming();
    resampler.push(all.last(last), out);
    resampler.finish(out);
    for (; scored < out.size(); scored += 512)
      (void)vad::score_vad_chunk(
          vs, std::span<const int16_t>(out).subspan(scored, std::min<size_t>(512, out.size() - scored)));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LastBlockAtStop)->Unit(benchmark::kMicrosecond);

void BM_BuiltInDetectorOnTenSeconds(benchmark::State& state) {
  auto clip = ten_seconds_at_48k();
  auto samples = *audio::resample_to_16k_mono(clip.samples, clip.sample_rate, clip.channels);
  for (auto _ : state) {
    vad::VadState vs;
    auto verdict = vad::vad_score_chunks(
        samples, [&vs](std::span<const int16_t> chunk) { return vad::score_vad_chunk(vs, chunk); }, vad::VadConfig{});
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_BuiltInDetectorOnTenSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
