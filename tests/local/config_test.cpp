/*
 * Tests how the local models switch is parsed from a JSON body and how the refresh loop keeps it
 * current from an HTTP service. The parser is checked directly with a table of bodies. The loop
 * tests run the real coroutine against a loopback server or a closed port, with a manual clock in
 * place of real waiting. A round goes in fixed order: set the answer, advance the clock, wait
 * until the loop sleeps again, then read the switch and the captured log. Reading earlier would
 * race with the round still in progress.
 */
#include "local/local.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace nuvek::local {
namespace {

using ::testing::HasSubstr;

TEST(LocalModelsConfigBody, ReadsTheSwitchAndRefusesEverythingElse) {
  struct Case {
    std::string body;
    std::optional<bool> value;  // nothing: a parse failure
  };
  // A missing key means true, so "{}" and "[]" both succeed. An array is read by position:
  // "[false]" gives false, while a second element is refused. Values are not coerced, so "false"
  // in quotes, 0 and null all fail.
  const Case cases[] = {
      {R"({"parakeet_enabled":false})", false},
      {R"({"parakeet_enabled":true})", true},
      {"{}", true},
      {R"({"other":1,"more":{"x":[1,2]}})", true},
      {"  {\"parakeet_enabled\" : false}\r\n\t ", false},
      {R"([false])", false},
      {R"([])", true},
      {R"({"parakeet_enabled":"false"})", std::nullopt},
      {R"({"parakeet_enabled":0})", std::nullopt},
      {R"({"parakeet_enabled":null})", std::nullopt},
      {R"({"parakeet_enabled":true,"parakeet_enabled":true})", std::nullopt},
      // Read strictly like every reply of the service: any key named twice refuses the body, not only the switch.
      {R"({"other":1,"other":2})", std::nullopt},
      {R"({"parakeet_enabled":false,"more":{"x":1,"x":2}})", std::nullopt},
      {R"({"parakeet_enabled":false} x)", std::nullopt},
      {R"({"parakeet_enabled":false}{})", std::nullopt},
      {R"([true,false])", std::nullopt},
      {R"(["true"])", std::nullopt},
      {"true", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      // Well-formed, but a number beyond every number type.
      {"223736E88223", std::nullopt},
      {R"({"parakeet_enabled":false,"limit":1e400})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_local_models_config(c.body);
    // This tests whether a value is expected, not the value itself: a case expecting false still
    // takes the success branch.
    if (c.value) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_FALSE(r.error().empty()) << c.body;
    }
  }
}

// The service's stand-in: answers GET /v1/config/local-models with whatever the test set last.
class ConfigServer {
 public:
  ConfigServer() {
    server_.Get("/v1/config/local-models", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m_);
      // Recorded before the reply goes out, so requests() shows that a request arrived, not that
      // the client has dealt with the answer.
      headers_.push_back(req.headers);
      res.status = status_;
      if (cut_) {
        // Promises more than it sends, then closes: the body breaks off.
        res.set_content_provider(body_.size() + 100, "application/json",
                                 [body = body_](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body.data(), body.size());
                                   return offset == 0;
                                 });
      } else if (!body_.empty()) {
        res.set_content(body_, "application/json");
      }
    });
    // Binding comes before the thread starts, so port_ is already fixed when base_url() is first
    // used. The constructor then returns only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ConfigServer() {
    // Stopping makes listen_after_bind return. Without it the join would block forever.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body, bool cut = false) {
    std::lock_guard g(m_);
    status_ = status;
    body_ = std::move(body);
    cut_ = cut;
  }
  size_t requests() const {
    std::lock_guard g(m_);
    return headers_.size();
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined. Returns a
  // copy, so the caller can read it without the lock.
  httplib::Headers last_headers() const {
    std::lock_guard g(m_);
    return headers_.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  int status_ = 200;
  std::string body_ = "{}";
  bool cut_ = false;
  std::vector<httplib::Headers> headers_;
};

// Runs the refresh loop on its own runtime and captures its log. The log writes into captured
// through a pointer, so the object must stay in place while the loop runs.
struct RefreshLoop {
  std::string captured;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::shared_ptr<LocalModelsConfig> config = std::make_shared<LocalModelsConfig>();
  runtime::TaskHandle task;
  size_t rounds = 0;

  explicit RefreshLoop(std::string base_url) {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Debug)},
                          &captured);
    // The task captures these local copies by value and shares ownership of the config and clock,
    // rather than reaching them through this.
    auto cfg = config;
    auto blocking = rt.blocking_executor();
    auto clk = clock;
    task = rt.spawn("local-config", [cfg, base_url, blocking, clk]() -> asio::awaitable<void> {
      auto loop = local_config_refresh_loop(cfg, base_url, net::HttpClientOptions{}, blocking, clk);
      co_await std::move(loop);
    });
  }
  ~RefreshLoop() {
    // The order matters: the task is ended and joined, then the runtime shut down, and only then
    // is the log installed anew without the pointer to captured, which is destroyed afterwards.
    task.abort();
    task.blocking_join();
    rt.shutdown();
    log::install_for_test(log::Options{});
  }
  // Waits until the loop has finished its next round and sleeps again.
  bool round_done(const std::function<size_t()>& requests) {
    ++rounds;
    return test::eventually([&] { return requests() >= rounds && clock->sleepers() == 1; });
  }
  // Call this only after round_done has succeeded, when the loop is asleep on the clock and the
  // advance can wake it.
  void next_tick() { clock->advance(kLocalConfigRefreshPeriod); }
  size_t count(std::string_view text) const {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (size_t at = captured.find(text); at != std::string::npos; at = captured.find(text, at + 1)) ++n;
    return n;
  }
};

TEST(LocalConfigRefresh, FollowsTheServiceAndKeepsTheLastValueThroughFailures) {
  ConfigServer server;
  RefreshLoop loop(server.base_url());
  auto requests = [&] { return server.requests(); };

  server.answer(200, R"({"parakeet_enabled":false})");
  // The loop's first round runs at once, before any tick.
  ASSERT_TRUE(loop.round_done(requests));
  EXPECT_FALSE(loop.config->parakeet_enabled());
  EXPECT_THAT(loop.captured,
              HasSubstr("DEBUG nuvek_core::local::config: local config refreshed parakeet_enabled=false"));
  auto headers = server.last_headers();
  EXPECT_EQ(headers.count("Authorization"), 0U);

  struct Round {
    int status;
    std::string body;
    bool value_after;
    std::string warning;
    bool cut = false;  // the body breaks off
  };
  // The rounds build on each other, starting from false. The failing ones mostly carry true in
  // their body, so a value wrongly taken from them would show. The body without the key then turns
  // the switch back to true, its default, and the last two rounds flip it both ways. A cut body
  // under 200 counts as a parse failure, while under 502 the status is what gets reported.
  const Round rounds[] = {
      {503, R"({"parakeet_enabled":true})", false, "local config fetch status 503 Service Unavailable"},
      {200, R"({"parakeet_enabled":true})", false, "local config parse failed: ", true},
      {502, R"({"parakeet_enabled":true})", false, "local config fetch status 502 Bad Gateway", true},
      {204, "", false, "local config parse failed: "},
      {200, R"({"parakeet_enabled":"yes"})", false, "local config parse failed: "},
      {200, R"({"parakeet_enabled":7})", false, "local config parse failed: "},
      {200, R"({"unrelated":1})", true, ""},
      {200, R"({"parakeet_enabled":false})", false, ""},
      {200, R"({"parakeet_enabled":true})", true, ""},
  };
  for (const auto& r : rounds) {
    server.answer(r.status, r.body, r.cut);
    // The parse warning recurs across rounds, so the check is on the increase: in the 204 round it
    // goes from 1 to 2. This count ignores the level while the later one requires WARN, so the
    // text must not appear at another level.
    size_t warnings_before = r.warning.empty() ? 0 : loop.count(r.warning);
    size_t fetch_failures_before = loop.count("local config fetch failed");
    loop.next_tick();
    ASSERT_TRUE(loop.round_done(requests)) << r.status << " " << r.body;
    EXPECT_EQ(loop.config->parakeet_enabled(), r.value_after) << r.status << " " << r.body;
    if (!r.warning.empty()) {
      EXPECT_EQ(loop.count("WARN nuvek_core::local::config: " + r.warning), warnings_before + 1) << r.body;
    }
    EXPECT_EQ(loop.count("local config fetch failed"), fetch_failures_before) << r.status << " " << r.body;
  }
  // With nine rounds plus the one at start, this expects 10 requests.
  EXPECT_EQ(server.requests(), 1 + std::size(rounds)) << "one request per tick, none in between";
}

TEST(LocalConfigRefresh, AnUnreachableServiceLeavesTheSwitchOnWithOneWarningPerTick) {
  std::string url;
  {
    // Lives only for this block, to obtain a port that was really bound. Once it is destroyed
    // nothing from this test listens there, so the fetches fail.
    ConfigServer gone;
    url = gone.base_url();
  }
  RefreshLoop loop(url);
  // With no server left to count requests, the warnings themselves serve as the round counter.
  auto warnings = [&] { return loop.count("WARN nuvek_core::local::config: local config fetch failed: "); };
  ASSERT_TRUE(loop.round_done(warnings));
  EXPECT_TRUE(loop.config->parakeet_enabled());
  loop.next_tick();
  ASSERT_TRUE(loop.round_done(warnings));
  // round_done accepts more than the target, so this exact check is what catches a second warning
  // in the same tick.
  EXPECT_EQ(warnings(), 2U);
  EXPECT_TRUE(loop.config->parakeet_enabled());
}

}  // namespace
}  // namespace nuvek::local
