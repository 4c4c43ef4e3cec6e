// Ten requests to a local HTTPS peer through one client, the way a dictation's service calls and uploads go
// through the one client of the API: what one request costs once the first has connected.
#include "net/http.hpp"

#include "http_test_server.hpp"
#include "test_pki.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

namespace ts = nuvek::stt::test_support;

void BM_TenRequestsThroughOneClient(benchmark::State& state) {
  const auto pki = ts::make_test_pki();
  ts::TestHttpServer server(ts::HttpAnswer{.body = R"({"ok":true})"}, &pki);
  const auto ca = std::filesystem::temp_directory_path() / ("nuvek-bench-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca) << pki.ca_pem;
  auto client = nuvek::net::HttpClient::create(nuvek::net::HttpClientOptions{.ca_file = ca.string()});
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  nuvek::net::HttpRequest request{.method = "POST", .url = server.base_url() + "/v1/ping", .body = "{}"};
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      auto reply = client->perform(request);
      if (!reply || reply->status != 200) {
        state.SkipWithError(reply ? "unexpected status" : reply.error().c_str());
        break;
      }
    }
  }
  // Each iteration is ten requests; the per-request figure is the time per item.
  state.SetItemsProcessed(state.iterations() * 10);
  std::filesystem::remove(ca);
}
BENCHMARK(BM_TenRequestsThroughOneClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
