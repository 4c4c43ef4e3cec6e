// The service's statistics answers: parsed strictly, then read as the aggregate or the heat map (first byte).
#include "fuzz_support.hpp"
#include "api/api.hpp"
#include "replies/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  fuzz::Input in(data, size);
  const bool heatmap = in.byte() % 2 == 1;
  auto json = replies::parse(in.rest());
  if (!json) return 0;
  if (heatmap) {
    if (auto map = api::read_heatmap(*json)) (void)api::to_json(*map).dump();
  } else if (auto stats = api::read_stats_aggregate(*json)) {
    (void)api::to_json(*stats).dump();
  }
  return 0;
}
