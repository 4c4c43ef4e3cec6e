// Serving the embedded front-end as the shell does for one request: the look-up, the decompression and, for a
// page, its nonces and policy. Run pinned to one core (taskset -c N); the target is 5 ms for the largest script.
#include "assets/assets.hpp"
#include "config/app_context.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using nuvek::assets::embedded_table;

const std::string& bench_policy() {
  static const std::string policy = *nuvek::config::content_security_policy("https://api.nuvek.invalid", {});
  return policy;
}

void serve_path(benchmark::State& state, std::string_view path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = nuvek::assets::serve(embedded_table(), bench_policy(), path);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    bytes = r->body.size();
    benchmark::DoNotOptimize(r->body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The largest script of the table, by its size once decompressed.
std::string largest_script() {
  std::string key;
  std::size_t size = 0;
  for (const auto& f : embedded_table().files) {
    if (!f.key.ends_with(".js")) continue;
    auto bytes = nuvek::assets::decompress(f);
    if (bytes && bytes->size() > size) {
      size = bytes->size();
      key = std::string(f.key);
    }
  }
  return key;
}

void BM_ServeDashboardPage(benchmark::State& state) { serve_path(state, "/"); }
void BM_ServeOverlayPage(benchmark::State& state) { serve_path(state, "/overlay.html"); }
void BM_ServeLargestScript(benchmark::State& state) {
  static const std::string key = largest_script();
  state.SetLabel(key);
  serve_path(state, key);
}

BENCHMARK(BM_ServeDashboardPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeOverlayPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMicrosecond);

}  // namespace
