// The dictation path's share of the statistics: queueing one finished dictation must stay a brief append under a
// lock; building one cycle's request body scales with what is queued.
#include "api/api.hpp"

#include <benchmark/benchmark.h>

namespace {

nuvek::api::SessionStat sample(int i) {
  nuvek::api::SessionStat s;
  s.client_id = "0b7c6a1e-3f0d-4c7e-9a53-" + std::to_string(100000000000 + i);
  s.word_count = 42;
  s.duration_ms = 5300;
  s.recorded_at = "2026-12-16T03:04:05.25+00:00";
  s.speech_duration_ms = 4100;
  return s;
}

void BM_RecordSessionStat(benchmark::State& state) {
  nuvek::api::StatsUploader uploader;
  const auto stat = sample(1);
  int n = 0;
  for (auto _ : state) {
    uploader.record(stat);
    if (++n == 4096) {  // what an upload cycle would take away
      state.PauseTiming();
      benchmark::DoNotOptimize(uploader.take_all());
      n = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RecordSessionStat);

void BM_SessionStatsRequestBody(benchmark::State& state) {
  std::vector<nuvek::api::SessionStat> batch;
  for (int i = 0; i < state.range(0); ++i) batch.push_back(sample(i));
  for (auto _ : state) benchmark::DoNotOptimize(nuvek::api::session_stats_request(batch).dump());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionStatsRequestBody)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
