// The HTTP client against a cpp-httplib server on 127.0.0.1.
#include "net/http.hpp"
#include "runtime/runtime.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvek::net {
namespace {

class LocalServer {
 public:
  explicit LocalServer(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

HttpClient client() { return *HttpClient::create(HttpClientOptions{}); }

TEST(HttpClientTest, QueryFormAndReplyHeaders) {
  std::string seen_query, seen_parts;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
      seen_query = req.get_param_value("q") + "|" + req.target.substr(req.target.find('?'));
      for (const auto& name : {"a", "f"}) {
        auto part = req.get_file_value(name);
        seen_parts += part.name + "=" + part.content + ";" + part.filename + ";" + part.content_type + " ";
      }
      res.set_header("X-Reply-Id", "r-1");
      res.set_content("done", "text/plain");
    });
  });
  HttpRequest r;
  r.method = "POST";
  r.url = server.url("/up");
  r.query = {{"q", "a b&c=d/é"}};
  r.form = {FormPart{"a", "text", std::nullopt, std::nullopt},
            FormPart{"f", std::string("\0\1", 2), "x.bin", "application/x-test"}};
  auto response = client().perform(r);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->header("x-reply-id"), "r-1");
  EXPECT_EQ(response->header("X-REPLY-ID"), "r-1");
  EXPECT_FALSE(response->header("x-missing").has_value());
  EXPECT_EQ(seen_query, "a b&c=d/é|?q=a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(seen_parts, "a=text;; f=" + std::string("\0\1", 2) + ";x.bin;application/x-test ");
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWithoutCredentials) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
    s.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  });
  HttpRequest plain{.url = server.url("/from"), .follow_redirects = true};
  // Without a credential the redirect is followed, but never to plain http.
  auto followed = client().perform(plain);
  ASSERT_FALSE(followed.has_value());
  EXPECT_THAT(followed.error(), ::testing::HasSubstr("http"));

  HttpRequest bearer = plain;
  bearer.bearer_token = "t";
  HttpRequest authorization = plain;
  authorization.headers = {{"AUTHORIZATION", "Token k"}};
  HttpRequest secret = plain;
  secret.secret_headers = {{"xi-api-key", "k"}};
  for (const auto& r : {bearer, authorization, secret}) {
    auto response = client().perform(r);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location"), "/to");
  }
}

TEST(HttpClientTest, ABodyCutShortFailsUnlessTheHeadIsKept) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
    });
  });
  HttpRequest r{.url = server.url("/cut")};
  EXPECT_FALSE(client().perform(r).has_value());
  r.keep_head_on_body_error = true;
  auto kept = client().perform(r);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 503);
  EXPECT_TRUE(kept->body_error.has_value());
}

// Requests through one client (and its copies) reuse the connection, from any thread; what one request set
// (its credential, its method, its body) never travels with the next one on the same handle.
TEST(HttpClientTest, ConnectionsAreReusedAndRequestsStaySeparate) {
  std::mutex m;
  std::vector<std::string> seen;  // remote port, method, Authorization, body
  LocalServer server([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      seen.push_back(std::to_string(req.remote_port) + " " + req.method + " [" + req.get_header_value("Authorization") +
                     "] [" + req.body + "]");
      res.set_content("ok", "text/plain");
    };
    s.Get("/r", record);
    s.Post("/r", record);
  });
  const HttpClient one = client();
  const HttpClient copy = one;
  HttpRequest with_token{.method = "POST", .url = server.url("/r"), .body = "secret body", .bearer_token = "tok"};
  HttpRequest plain{.url = server.url("/r")};
  ASSERT_TRUE(one.perform(with_token));
  ASSERT_TRUE(copy.perform(plain));
  ASSERT_EQ(seen.size(), 2u);
  const std::string port = seen[0].substr(0, seen[0].find(' '));
  EXPECT_EQ(seen[0], port + " POST [Bearer tok] [secret body]");
  EXPECT_EQ(seen[1], port + " GET [] []");  // the same connection, nothing of the first request

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = (t % 2 ? one : copy).perform(plain);
        if (!r || r->status != 200 || r->body != "ok") ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A peer that never stops sending: what is collected in memory ends at the cap with its own text, whatever the
// request asks for; a streamed body is the sink's to bound.
TEST(HttpClientTest, ACollectedBodyStopsAtTheCap) {
  const std::string chunk(64 * 1024, 'x');
  LocalServer server([&](httplib::Server& s) {
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        return sink.write(chunk.data(), chunk.size());
      });
    });
    s.Get("/full", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxReplyBodyBytes, 'y'), "application/octet-stream");
    });
  });

  auto at_cap = client().perform(HttpRequest{.url = server.url("/full")});
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->body.size(), kMaxReplyBodyBytes);

  for (bool keep_head : {false, true}) {
    SCOPED_TRACE(keep_head);
    HttpRequest r{.url = server.url("/endless"), .keep_head_on_body_error = keep_head};
    auto endless = client().perform(r);
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error(), kReplyBodyTooLarge);
  }

  size_t streamed = 0;
  HttpRequest sunk{.url = server.url("/endless")};
  sunk.body_sink = [&](const HttpResponse&, std::string_view data) {
    streamed += data.size();
    return streamed <= kMaxReplyBodyBytes + chunk.size();
  };
  auto stopped = client().perform(sunk);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), kBodySinkStopped);
  EXPECT_GT(streamed, kMaxReplyBodyBytes);
}

TEST(HttpClientTest, ThePerRequestLimitOverridesTheClients) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
      res.set_content("late", "text/plain");
    });
  });
  HttpRequest r{.url = server.url("/slow"), .timeout = std::chrono::milliseconds(200)};
  auto response = client().perform(r);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error(), ::testing::HasSubstr("timed out"));
}

// A reply held open by the peer until the test lets it go.
struct HeldReply {
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;
  void arrive_and_hold() {
    std::unique_lock lock(m);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  }
  bool wait_arrived() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// Cancelling the awaiting task ends a request in flight: the task resumes with operation_aborted while the
// peer still holds the reply.
TEST(HttpClientTest, AbortingTheAwaitingTaskEndsTheRequestInFlight) {
  HeldReply held;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
      held.arrive_and_hold();
      res.set_content("late", "text/plain");
    });
  });
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const HttpClient c = client();
  const std::string url = server.url("/held");
  std::atomic<bool> aborted{false}, answered{false};
  auto task = rt.spawn("held request", [&rt, c, url, &aborted, &answered]() -> boost::asio::awaitable<void> {
    auto sending = c.send(rt.blocking_executor(), HttpRequest{.url = url});
    try {
      (void)co_await std::move(sending);
      answered = true;
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
    }
  });
  ASSERT_TRUE(held.wait_arrived());
  task.abort();
  task.blocking_join();  // returns while the peer still holds the reply
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(answered);
  held.release();
}

// A peer that stops sending in the middle of the body ends the transfer after the stall limit, although the
// exchange as a whole has no limit.
TEST(HttpClientTest, AStalledBodyEndsAfterTheStallLimit) {
  HeldReply held;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        held.arrive_and_hold();
        return false;
      });
    });
  });
  HttpRequest r{.url = server.url("/stall"), .timeout = std::chrono::milliseconds(0)};
  r.stall_timeout = std::chrono::seconds(1);
  std::string received;
  r.body_sink = [&](const HttpResponse&, std::string_view data) {
    received += data;
    return true;
  };
  auto response = client().perform(r);
  held.release();
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error(), ::testing::HasSubstr("too slow"));
  EXPECT_EQ(received, "first");
}

// An exchange waits on the network: on a runtime worker it stops the process (in this build) before anything is
// sent; `send` runs it on the blocking pool.
TEST(HttpClientDeathTest, PerformOnARuntimeWorkerStopsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocalServer server([](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  });
  const std::string url = server.url("/ok");
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const HttpClient c = client();
  auto sent = rt.block_on([&rt, c, url]() -> boost::asio::awaitable<std::expected<HttpResponse, std::string>> {
    auto sending = c.send(rt.blocking_executor(), HttpRequest{.url = url});
    co_return co_await std::move(sending);
  });
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body, "fine");
  auto on_a_worker = [url] {
    runtime::Runtime own{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    own.block_on([url]() -> boost::asio::awaitable<void> {
      (void)client().perform(HttpRequest{.url = url});
      co_return;
    });
  };
  EXPECT_DEATH(on_a_worker(), "blocking call HttpClient::perform on a runtime worker thread");
}

}  // namespace
}  // namespace nuvek::net

namespace nuvek::net {
namespace {

TEST(BearerTokenMayTravel, OnlyOverTlsOrInClearToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com", true},
      {"HTTPS://api.example.com/v1", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost/v1", true},
      {"http://[::1]:9000", true},
      {"http://api.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1:80@evil.example", false},
      {"https://user@api.example.com", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token_may_travel(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace nuvek::net
