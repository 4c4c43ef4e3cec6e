// Stop → paste: the pipeline's own work for a 10 s recording with a recogniser that answers at once —
// resampling, the voice-activity gate, clean-up, finishing and the paste call (its deliberate 30 ms settle pause
// replaced by none, so only work is timed). The built-in detector's cost on the same recording is measured apart.
#include "audio/resample.hpp"
#include "engine/engine.hpp"
#include "platform/virtual_desktop.hpp"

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

// The workflow step is skipped: the measure is the pipeline's own work.
class FixedResolver final : public workflows::WorkflowSessionResolver {
 public:
  workflows::WorkflowSession resolve_workflow(std::string_view, bool) const override {
    return workflows::WorkflowSession{.skip_tone = true, .language = domain::Language::English};
  }
};

void BM_StopToPaste(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "nuvek-engine-bench";
  std::filesystem::create_directories(dir);
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto desktop = platform::VirtualDesktop::make();
  auto deps = std::make_shared<engine::EngineDeps>();
  deps->settings.emplace(dir);
  deps->stt = std::make_shared<InstantStt>();
  deps->db = std::make_shared<db::InMemoryDictationStore>();
  deps->session = auth::Session();
  deps->stats = std::make_shared<api::StatsUploader>();
  deps->receipts = std::make_shared<workflows::LastRunReceiptStore>();
  deps->resolver = std::make_shared<FixedResolver>();
  deps->read_active_workflow_id = [] { return std::optional<std::string>(); };
  deps->executor = rt.executor();
  deps->blocking = rt.blocking_executor();
  deps->paste = paste::PasteContext{desktop, desktop, nullptr, rt.executor(), [](runtime::Duration) {}};
  deps->vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
    return vad::VadVerdict::speech_of(9.0f, 280);
  };
  std::shared_ptr<const engine::EngineDeps> shared = deps;
  const auto clip = ten_seconds_at_48k();
  for (auto _ : state) {
    auto r = rt.block_on(engine::run_pipeline_guarded(clip, shared));
    if (!r) state.SkipWithError(r.error().display().c_str());
    desktop->clear_calls();
  }
  rt.shutdown();
}
BENCHMARK(BM_StopToPaste)->Unit(benchmark::kMillisecond)->UseRealTime();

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
