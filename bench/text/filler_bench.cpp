#include <benchmark/benchmark.h>

#include "corpus.hpp"
#include "text/filler_cleaner_internal.hpp"
#include "text/text.hpp"

namespace {

using nuvek::text::clean_fillers;

// The cost the first dictation with a supported language pays once: all fifteen languages' patterns.
void BM_CompileFillerPatterns(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nuvek::text::compile_filler_patterns());
}
BENCHMARK(BM_CompileFillerPatterns)->Unit(benchmark::kMillisecond);

void BM_CleanFillers(benchmark::State& state) {
  const std::string text = nuvek::text::bench::dictation_text(static_cast<std::size_t>(state.range(0)));
  benchmark::DoNotOptimize(clean_fillers(text, "en"));  // warm-up: the shared patterns are built here
  for (auto _ : state) benchmark::DoNotOptimize(clean_fillers(text, "en"));
  state.SetComplexityN(state.range(0));
  state.counters["words"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CleanFillers)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
