// The test server's Beast machinery; the one Beast translation unit of the tests.
#include "ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvek::stt::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kGenerous = std::chrono::seconds(30);
}  // namespace

struct TestWsServer::Impl {
  explicit Impl(ServerOptions opts) : options(std::move(opts)), tls(ssl::context::tls_server), acceptor(ioc) {
    tls.use_certificate_chain(asio::buffer(options.pki.cert_pem));
    tls.use_private_key(asio::buffer(options.pki.key_pem), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  void update(const std::function<void(SessionRecord&)>& f) {
    std::lock_guard lock(mutex);
    f(record);
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  // Holds a connection without answering until the peer goes away.
  template <class S>
  asio::awaitable<void> hold(S& stream) {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
      if (ec) co_return;
    }
  }

  template <class WS>
  asio::awaitable<bool> read_one(WS& ws, bool first) {
    beast::flat_buffer message;
    auto [ec, n] = co_await ws.async_read(message, kAwait);
    if (ec) {
      if (ec == websocket::error::closed && first) update([](SessionRecord& r) { r.client_sent_close = true; });
      co_return false;
    }
    if (first) {
      ClientMessage m{!ws.got_text(), beast::buffers_to_string(message.data())};
      update([&](SessionRecord& r) { r.messages.push_back(std::move(m)); });
    }
    co_return true;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    bool first = false;
    co_await serve(std::move(socket), first);
    if (first) update([](SessionRecord& r) { r.finished = true; });
  }

  // `first` becomes true for the first connection that asks for a WebSocket (or, when stalling, the first
  // connection at all). Plain requests of the same service (its configuration, statistics) get 404 and are not
  // sessions.
  asio::awaitable<void> serve(tcp::socket socket, bool& first) {
    if (options.stall != Stall::None) first = ++stalled == 1;
    if (options.stall == Stall::BeforeTls) {
      co_await hold(socket);
      co_return;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kAwait); ec) co_return;
    if (options.stall == Stall::BeforeUpgrade) {
      co_await hold(ws.next_layer());
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kAwait); ec) co_return;
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.keep_alive(false);
      res.body() = "not found";
      res.prepare_payload();
      co_await http::async_write(ws.next_layer(), res, kAwait);
      co_return;
    }
    first = ++upgrades == 1;
    if (first) {
      update([&](SessionRecord& r) {
        r.target = std::string(req.target());
        for (const auto& field : req) {
          std::string name(field.name_string());
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          r.headers.emplace_back(std::move(name), std::string(field.value()));
        }
      });
    }
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
    if (auto [ec] = co_await ws.async_accept(req, kAwait); ec) co_return;

    for (const auto& step : options.script) {
      error_code ec;
      switch (step.kind) {
        case Step::Kind::Read:
          if (!co_await read_one(ws, first)) co_return;
          break;
        case Step::Kind::Text: {
          ws.text(true);
          auto [e, n] = co_await ws.async_write(asio::buffer(step.data), kAwait);
          ec = e;
          break;
        }
        case Step::Kind::Binary: {
          ws.binary(true);
          auto [e, n] = co_await ws.async_write(asio::buffer(step.data), kAwait);
          ec = e;
          break;
        }
        case Step::Kind::Ping: {
          auto [e] = co_await ws.async_ping(websocket::ping_data(step.data.c_str()), kAwait);
          ec = e;
          break;
        }
        case Step::Kind::Pong: {
          auto [e] = co_await ws.async_pong(websocket::ping_data(step.data.c_str()), kAwait);
          ec = e;
          break;
        }
        case Step::Kind::Close: {
          websocket::close_reason reason;
          if (step.code) {
            reason.code = *step.code;
            reason.reason = step.data;
          }
          co_await ws.async_close(reason, kAwait);
          co_return;
        }
        case Step::Kind::Drop: beast::get_lowest_layer(ws).close(ec); co_return;
        case Step::Kind::Pause: {
          asio::steady_timer t(ioc, step.pause);
          co_await t.async_wait(kAwait);
          break;
        }
      }
      if (ec) co_return;
    }
    while (co_await read_one(ws, first)) {}
  }

  ServerOptions options;
  ssl::context tls;
  std::mutex mutex;
  std::condition_variable cv;
  SessionRecord record;
  std::atomic<size_t> accepted{0};
  size_t upgrades = 0;  // touched on the server thread only
  size_t stalled = 0;
  uint16_t port = 0;
  asio::io_context ioc;  // after everything its handlers use, so that it is destroyed first
  tcp::acceptor acceptor;
  std::thread thread;
};

TestWsServer::TestWsServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestWsServer::~TestWsServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TestWsServer::port() const { return impl_->port; }
std::string TestWsServer::url() const { return "wss://127.0.0.1:" + std::to_string(impl_->port) + "/v1/ws"; }
size_t TestWsServer::connections() const { return impl_->accepted.load(); }

SessionRecord TestWsServer::wait_session() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, kGenerous, [&] { return impl_->record.finished; });
  return impl_->record;
}

bool TestWsServer::wait_messages(size_t count) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, kGenerous, [&] { return impl_->record.messages.size() >= count; });
}

uint16_t unused_local_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace nuvek::stt::test_support
