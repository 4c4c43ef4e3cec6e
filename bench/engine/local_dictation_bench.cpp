// The whole local dictation: stop → paste with the on-device recogniser (the model manager, the local recogniser
// and the engine it loads) over the benchmark model, for 5 s and 21 s recordings as the virtual microphone
// delivers them (48 kHz mono) together with what the recorder worked out while the user spoke. The benchmark
// model's joint decodes any audio, so the recogniser returns text and the pipeline goes on to the paste call
// (its settle pause replaced by none). The voice-activity decision is a fixed "speech": its cost is
// BM_StopToPasteWithBuiltInDetector's.
//
// Counters: pipeline_ms is the median stop → paste time, recogniser_ms the loaded engine alone on the very
// samples the pipeline hands it (the median of one run after each of the pipeline's), overhead the first over
// the second. With NUVEK_DICTATION_WAV_DIR set, those
// samples are also written there as dictation-<seconds>s.wav, so that sorvel-transcribe --json can time the
// same audio (bench/engine/latency-table.sh does).
#include "audio/resample.hpp"
#include "audio/wav.hpp"
#include "engine/engine.hpp"
#include "local/local.hpp"
#include "platform/headless/virtual_desktop.hpp"

#include "pipeline_deps.hpp"
#include "support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace nuvek;

std::filesystem::path benchmark_model() { return std::filesystem::path(SORVEL_BENCH_MODELS) / "realistic"; }

// Voiced bursts of 0.6 to 1.8 s between pauses of 0.3 s, at 48 kHz like the virtual microphone's device.
audio::CapturedClip speech_at_48k(double seconds) {
  audio::CapturedClip clip{{}, 48000, 1};
  clip.samples.resize(static_cast<size_t>(seconds * 48000));
  size_t at = 0;
  for (size_t burst = 0; at < clip.samples.size(); ++burst) {
    const size_t voiced = 28800 + (burst * 7919 % 57600);
    for (size_t i = 0; i < voiced && at < clip.samples.size(); ++i, ++at) {
      const double t = static_cast<double>(i) / 48000.0;
      clip.samples[at] = static_cast<float>(0.3 * std::sin(2 * M_PI * (140.0 + 9.0 * burst) * t) *
                                            (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)));
    }
    at += 14400;
  }
  return clip;
}

// The model manager over a profile whose descriptor files are small stand-ins (so verification is quick) and
// whose engine is built from the benchmark model's folder by the product's own loader, warm-up included.
struct LocalRecogniser {
  local::testing::TempDir root;
  local::ProfileDescriptor profile = local::testing::install_small_profile(root.path());
  std::shared_ptr<local::SpeechModelManager> manager =
      local::new_speech_model_manager(root.path(), [](const std::filesystem::path&, const local::ProfileDescriptor& d) {
        return local::build_engine(benchmark_model(), d);
      });

  LocalRecogniser() {
    if (auto activated = manager->activate_profile(profile); !activated) {
      throw std::runtime_error(activated.error().display());
    }
  }
};

LocalRecogniser& recogniser() {
  static LocalRecogniser r;
  return r;
}

void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& pcm) {
  auto wav = audio::encode_wav(pcm);
  if (!wav) throw std::runtime_error("cannot encode " + path.string());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_LocalDictationStopToPaste(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  LocalRecogniser& local = recogniser();
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto desktop = platform::VirtualDesktop::make();

  auto dir = std::filesystem::temp_directory_path() / ("nuvek-local-dictation-bench-" + std::to_string(getpid()));
  auto deps = bench::pipeline_deps(rt, desktop, dir,
                                   std::make_shared<local::ParakeetSttEngine>(
                                       local.manager, [] { return domain::LanguageHint{}; }, rt.blocking_executor()));
  deps->vad = [](std::span<const int16_t>) -> std::expected<vad::VadVerdict, std::string> {
    return vad::VadVerdict::speech_of(9.0f, 280);
  };

  auto clip = speech_at_48k(seconds);
  auto samples_16k = *audio::resample_to_16k_mono(clip.samples, clip.sample_rate, clip.channels);
  auto analysis = std::make_shared<audio::ClipAnalysis>();
  analysis->samples_16k = samples_16k;
  clip.analysis = analysis;
  if (const char* wav_dir = std::getenv("NUVEK_DICTATION_WAV_DIR")) {
    write_wav(std::filesystem::path(wav_dir) / ("dictation-" + std::to_string(state.range(0)) + "s.wav"), samples_16k);
  }

  // The recogniser alone on the same samples, converted as the local recogniser converts them, run between
  // the pipeline's iterations (untimed) so that both see the same state of the machine.
  std::vector<float> floats(samples_16k.size());
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<float>(samples_16k[i]) / 32768.0F;
  auto engine = local.manager->loaded_engine();
  std::vector<double> pipeline;
  std::vector<double> alone;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(engine::run_pipeline_guarded(clip, deps));
    pipeline.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    state.PauseTiming();
    if (desktop->calls().empty()) {
      state.SkipWithError("the pipeline ended without a paste request");
      break;
    }
    desktop->clear_calls();
    start = std::chrono::steady_clock::now();
    auto text = engine->engine->transcribe(floats, local::kNoLanguage);
    alone.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!text || text->empty()) {
      state.SkipWithError("the recogniser returned no text");
      break;
    }
    state.ResumeTiming();
  }
  rt.shutdown();

  const double recogniser_ms = median(alone);
  const double pipeline_ms = median(pipeline);
  state.counters["pipeline_ms"] = pipeline_ms;
  state.counters["recogniser_ms"] = recogniser_ms;
  state.counters["overhead"] = recogniser_ms > 0 ? pipeline_ms / recogniser_ms : 0.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalDictationStopToPaste)->Arg(5)->Arg(21)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
