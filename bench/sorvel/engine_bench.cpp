// Real-time factor of whole transcriptions on the compute-realistic synthetic encoder, with the split by stage,
// the engine's overhead over the time spent inside ONNX Runtime, and the memory a call adds.
//
// Arguments: audio seconds, intra-op threads, window threads. Counters:
//   rtf               wall time / audio time
//   encode_s, loop_s  preprocess+encode and decoder/joint loop, summed over the call's threads (with 2 window
//                     threads encode_s includes the time a worker waits for the encoder, which runs one window at
//                     a time per engine)
//   plan_ms, merge_ms, repair_ms
//   ort_s             time inside ONNX Runtime's run calls of this transcription (all four graphs)
//   overhead          wall time / ort_s (the engine's own cost; meaningful with one window thread)
//   wall_over_enc     wall time / encoder-graph run time (with 2 window threads: how well the decoder/joint loop
//                     of one window hides behind the next window's encoder)
//   enc_runs          encoder runs of one transcription: the planned windows and the windows seam repair decodes
//   dec_steps, joint_steps  decoder and joint graph runs of one transcription
//   peak_mb           peak resident memory during the timed call above the resident memory before it (after a
//                     warm-up call, so the sessions' arenas are already grown)
//   cold_peak_mb      the same for the first call of this engine on this audio length
//   rss_mb            resident memory before the timed call (engines loaded so far, audio, arenas)
//   maxrss_mb         the process's high-water mark so far

#include "sorvel/engine.hpp"
#include "model/graphs.hpp"
#include "window.hpp"

#include "scripted_audio.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using sorvel::Engine;

std::filesystem::path realistic() { return std::filesystem::path(SORVEL_BENCH_MODELS) / "realistic"; }

const Engine& engine(std::size_t intra, std::size_t window_threads) {
  static std::mutex mutex;
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Engine>> engines;
  std::lock_guard lock(mutex);
  auto& slot = engines[{intra, window_threads}];
  if (!slot) {
    auto e = Engine::create(realistic(), {.intra_op_threads = intra, .window_threads = window_threads});
    if (!e) {
      throw std::runtime_error(e.error().display());
    }
    slot = std::make_unique<Engine>(std::move(*e));
  }
  return *slot;
}

const sorvel::scripted::Audio& audio(std::size_t seconds) {
  static std::mutex mutex;
  static std::map<std::size_t, sorvel::scripted::Audio> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(seconds);
  if (it == cache.end()) {
    it = cache.emplace(seconds, sorvel::scripted::speech(static_cast<double>(seconds), 42)).first;
  }
  return it->second;
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

/// Samples the resident set every 2 ms while alive; `peak()` is the highest value seen.
class PeakSampler {
 public:
  PeakSampler()
      : peak_(resident_bytes()), thread_([this] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), resident_bytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PeakSampler() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
      peak_.store(std::max(peak_.load(), resident_bytes()));
    }
  }
  long peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_;
  std::thread thread_;
};

double seconds_of(std::int64_t ns) { return static_cast<double>(ns) * 1e-9; }

void BM_Transcribe(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const auto intra = static_cast<std::size_t>(state.range(1));
  const auto windows = static_cast<std::size_t>(state.range(2));
  const Engine& e = engine(intra, windows);
  const auto& a = audio(seconds);
  // one untimed call to warm the sessions' arenas; it must give the scripted tokens back
  long cold_peak = 0;
  {
    const long before = resident_bytes();
    PeakSampler sampler;
    auto warm = e.transcribe_tokens(a.samples, std::nullopt);
    sampler.stop();
    cold_peak = sampler.peak() - before;
    if (!warm || *warm != a.tokens) {
      state.SkipWithError("the transcript differs from the scripted tokens");
      return;
    }
  }
  const long rss = resident_bytes();
  double wall = 0, ort = 0, enc = 0, encode = 0, loop = 0, plan = 0, merge = 0, repair = 0;
  std::uint64_t enc_runs = 0, dec_steps = 0, joint_steps = 0;
  long peak = 0;
  for (auto _ : state) {
    sorvel::StageTimes times;
    const long before = resident_bytes();
    const sorvel::GraphRunTotals ort0 = sorvel::graph_run_totals();
    PeakSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    auto out = e.transcribe(a.samples, std::nullopt, &times);
    const auto stop = std::chrono::steady_clock::now();
    sampler.stop();
    const sorvel::GraphRunTotals ort1 = sorvel::graph_run_totals();
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->text.data());
    wall += std::chrono::duration<double>(stop - start).count();
    ort += static_cast<double>(ort1.total_ns() - ort0.total_ns()) * 1e-9;
    enc += static_cast<double>(ort1.encoder_ns - ort0.encoder_ns) * 1e-9;
    enc_runs += ort1.encoder_runs - ort0.encoder_runs;
    dec_steps += ort1.decoder_runs - ort0.decoder_runs;
    joint_steps += ort1.joint_runs - ort0.joint_runs;
    encode += seconds_of(times.encode_ns);
    loop += seconds_of(times.decode_loop_ns);
    plan += seconds_of(times.planning_ns);
    merge += seconds_of(times.merging_ns);
    repair += seconds_of(times.seam_repair_ns);
    peak = std::max(peak, sampler.peak() - before);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rtf"] = wall / n / static_cast<double>(seconds);
  state.counters["encode_s"] = encode / n;
  state.counters["loop_s"] = loop / n;
  state.counters["plan_ms"] = plan / n * 1e3;
  state.counters["merge_ms"] = merge / n * 1e3;
  state.counters["repair_ms"] = repair / n * 1e3;
  state.counters["ort_s"] = ort / n;
  state.counters["overhead"] = wall / ort;
  state.counters["wall_over_enc"] = wall / enc;
  state.counters["enc_runs"] = static_cast<double>(enc_runs) / n;
  state.counters["dec_steps"] = static_cast<double>(dec_steps) / n;
  state.counters["joint_steps"] = static_cast<double>(joint_steps) / n;
  constexpr double kMb = 1024.0 * 1024.0;
  state.counters["peak_mb"] = static_cast<double>(peak) / kMb;
  state.counters["cold_peak_mb"] = static_cast<double>(cold_peak) / kMb;
  state.counters["rss_mb"] = static_cast<double>(rss) / kMb;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void transcribe_args(benchmark::internal::Benchmark* b) {
  for (long seconds : {5, 21, 60, 300, 600}) {
    for (long intra : {1, 2, 4}) {
      for (long windows : {1, 2}) {
        b->Args({seconds, intra, windows});
      }
    }
  }
}
BENCHMARK(BM_Transcribe)
    ->Apply(transcribe_args)
    ->ArgNames({"s", "intra", "win"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
