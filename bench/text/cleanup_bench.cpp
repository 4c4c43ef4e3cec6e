#include <benchmark/benchmark.h>

#include "corpus.hpp"
#include "text/text.hpp"

namespace {

using namespace nuvek::text;

// The whole clean-up chain: fillers, exact and (optionally) fuzzy dictionary, snippets.
// Arguments: words, dictionary entries, fuzzy on (1) or off (0).
void BM_TextCleanup(benchmark::State& state) {
  const auto words = static_cast<std::size_t>(state.range(0));
  const auto entries = static_cast<std::size_t>(state.range(1));
  const std::string text = bench::dictation_text(words);
  const TextPairs dictionary = bench::user_dictionary(entries);
  const TextPairs snippets = {{"my address", "1 Main Street"}, {"signature", "Best regards"}};
  const CleanupOptions options{
      .language = "en", .fuzzy_threshold = 0.35, .fuzzy_enabled = state.range(2) != 0, .filler_cleanup_enabled = true};
  // Warm-up: the filler patterns and the dictionary's compiled patterns are built once.
  benchmark::DoNotOptimize(apply_text_cleanup(text, options, dictionary, snippets));
  for (auto _ : state) benchmark::DoNotOptimize(apply_text_cleanup(text, options, dictionary, snippets));
  state.counters["words"] = static_cast<double>(words);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_TextCleanup)
    ->ArgNames({"words", "entries", "fuzzy"})
    ->ArgsProduct({{200, 2000}, {0, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The first dictation after the dictionary changed pays for compiling its patterns.
void BM_DictionaryColdPatterns(benchmark::State& state) {
  const std::string text = bench::dictation_text(200);
  std::size_t salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TextPairs dictionary = bench::user_dictionary(1000);
    for (auto& [t, r] : dictionary) t.append("x").append(std::to_string(salt));  // new texts: nothing cached
    ++salt;
    state.ResumeTiming();
    benchmark::DoNotOptimize(apply_dictionary(text, dictionary, 0.35, true));
  }
}
BENCHMARK(BM_DictionaryColdPatterns)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
