// Load and per-step run times of the model layer over the synthetic graphs: "scripted" is the tiny test model,
// "realistic" the same interface with an encoder of MatMul layers of the real widths.

#include "model/graphs.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

using sorvel::DecoderState;
using sorvel::ModelGraphs;

std::filesystem::path scripted() { return std::filesystem::path(SORVEL_TEST_MODELS) / "dynamic"; }
std::filesystem::path realistic() { return std::filesystem::path(SORVEL_BENCH_MODELS) / "realistic"; }

ModelGraphs load(const std::filesystem::path& folder, std::size_t threads) {
  auto graphs = sorvel::load_model(folder, threads);
  if (!graphs) {
    throw std::runtime_error(graphs.error().display());
  }
  return std::move(*graphs);
}

void BM_LoadScripted(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(load(scripted(), 1));
  }
}
BENCHMARK(BM_LoadScripted)->Unit(benchmark::kMillisecond);

void BM_LoadRealistic(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(load(realistic(), 1));
  }
}
BENCHMARK(BM_LoadRealistic)->Unit(benchmark::kMillisecond)->Iterations(3);

void encode(benchmark::State& state, const std::filesystem::path& folder) {
  ModelGraphs g = load(folder, static_cast<std::size_t>(state.range(1)));
  std::vector<float> audio(static_cast<std::size_t>(state.range(0)), 0.01F);
  for (auto _ : state) {
    auto out = g.encoder->run_preprocess_encode(audio, audio.size());
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->frames.data());
  }
}
void BM_EncodeScripted(benchmark::State& state) { encode(state, scripted()); }
void BM_EncodeRealistic(benchmark::State& state) { encode(state, realistic()); }
// 30 s windows (480000 samples), 1 and 4 intra-op threads
BENCHMARK(BM_EncodeScripted)->Args({480000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRealistic)->Args({480000, 1})->Args({480000, 4})->Unit(benchmark::kMillisecond);

void BM_DecoderStep(benchmark::State& state) {
  ModelGraphs g = load(scripted(), 1);
  DecoderState s;
  for (auto _ : state) {
    auto out = g.decoder->run_decoder_step(17, s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMicrosecond);

void BM_JointStep(benchmark::State& state) {
  ModelGraphs g = load(scripted(), 1);
  std::vector<float> frame(sorvel::kEncoderWidth, 0.0F), dec(sorvel::kDecoderWidth, 0.0F);
  frame[0] = 43;
  for (auto _ : state) {
    auto out = g.joint->run_joint_step(frame, dec);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JointStep)->Unit(benchmark::kMicrosecond);

}  // namespace
