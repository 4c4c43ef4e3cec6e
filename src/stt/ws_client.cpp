// The WebSocket-over-TLS client (Boost.Beast over Boost.Asio, OpenSSL). This is the one translation unit of the
// area that includes Beast.
#include "stt/ws_client_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace nuvek::stt::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each awaited operation hands back its error_code as the first element of a tuple instead of
// throwing, so cancellation also arrives as a plain code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Operations complete with error codes rather than exceptions so that each failure gets its own text; a
// cancelled task (the dictation's deadline, an abort) must still end by cancellation, not by an error result.
asio::awaitable<void> throw_if_cancelled() {
  // A socket closed by the time limit can complete with the same code as a cancelled operation, so
  // the coroutine's own state is asked rather than the error code.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

struct Address {
  std::string host;         // without brackets
  std::string port;         // "443" unless given
  std::string path;         // "/" at least
  std::string host_header;  // host (bracketed for IPv6) and the port when it is not 443
  bool ip_literal = false;
};

std::expected<Address, std::string> parse_address(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (!url.starts_with(kScheme)) {
    return std::unexpected("unsupported address (only wss:// is spoken): " + std::string(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  Address a;
  a.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (a.path.front() != '/') a.path.insert(a.path.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return std::unexpected("address must not carry credentials");

  std::string_view host = authority, port;
  // The colons inside an IPv6 literal must not be taken for the port separator, so the bracketed
  // form is cut at its "]" first.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("malformed address: " + std::string(url));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (after.starts_with(':'))
      port = after.substr(1);
    else if (!after.empty())
      return std::unexpected("malformed address: " + std::string(url));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("address without a host: " + std::string(url));
  a.host = std::string(host);
  // No port and a bare trailing colon ("host:") both leave the view empty and mean 443.
  a.port = port.empty() ? "443" : std::string(port);
  error_code ec;
  // Parsing serves as the test for a literal: an error just means that the host is a name, which
  // is not a failure.
  auto ip = asio::ip::make_address(a.host, ec);
  a.ip_literal = !ec;
  a.host_header = (a.ip_literal && ip.is_v6()) ? "[" + a.host + "]" : a.host;
  if (a.port != "443") a.host_header += ":" + a.port;
  return a;
}

// Whether the system's default locations gave OpenSSL anything to trust: the bundle file is read at once, the
// hashed directory only on demand, so a non-empty directory counts too.
bool system_roots_present(ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (store && sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0) return true;
  // The environment variable named by OpenSSL takes precedence over its built-in directory, as in
  // OpenSSL's own lookup.
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  std::error_code fs_ec;
  return dir && std::filesystem::is_directory(dir, fs_ec) && !std::filesystem::is_empty(dir, fs_ec);
}

// Builds the client context for one connection. It fails early when there is nothing to trust,
// which gives a clearer text than the verification error every handshake would then end in.
std::expected<ssl::context, std::string> make_tls_context(const TlsTrust& trust) {
  ssl::context ctx(ssl::context::tls_client);
  // This makes a bad certificate chain abort the handshake; the name or IP address to match is set
  // per connection in open().
  ctx.set_verify_mode(ssl::verify_peer);
  bool any = false;
  if (trust.system_roots) {
    error_code ec;
    ctx.set_default_verify_paths(ec);
    // OpenSSL reports success even when the default locations hold nothing, hence the second
    // check.
    any = !ec && system_roots_present(ctx);
  }
  for (const auto& pem : trust.extra_roots_pem) {
    error_code ec;
    ctx.add_certificate_authority(asio::buffer(pem), ec);
    // One unreadable extra authority fails the whole context, even if the system roots were
    // loaded.
    if (ec) return std::unexpected("trusted root certificate: " + ec.message());
    any = true;
  }
  if (!any) return std::unexpected("no trusted root certificates could be loaded");
  return ctx;
}

// A re-armable time limit on the connection's strand. When it runs out it runs `on_fire`, which closes the
// socket so that whatever is pending completes at once.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  explicit Watchdog(const asio::any_io_executor& ex) : timer(ex) {}

  // Starts the limit afresh, replacing one still running. The handler holds a shared_ptr to the
  // watchdog, so the object must be owned by one and stays alive until the handler has run.
  void arm(Duration limit) {
    ++generation;
    fired = false;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), g = generation](error_code ec) {
      // A cancelled wait shows up in ec; a handler that was already queued when the timer was
      // re-armed or disarmed does not, and is recognised by its older generation.
      if (ec || g != self->generation) return;
      // Set before on_fire, so that the operation it wakes can tell a time-out from an ordinary
      // error.
      self->fired = true;
      if (self->on_fire) self->on_fire();
    });
  }
  void disarm() {
    // Leaves `fired` as it is; only arm() resets it.
    ++generation;
    timer.cancel();
  }

  asio::steady_timer timer;
  uint64_t generation = 0;
  bool fired = false;
  std::function<void()> on_fire;
};

using Stream = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

struct WsConnection::Impl {
  Impl(const asio::any_io_executor& ex, ssl::context context)
      : ctx(std::move(context)), ws(ex, ctx), watchdog(std::make_shared<Watchdog>(ex)) {}
  // A queued timer handler can keep the watchdog alive longer than this object, so the callback
  // holding a raw pointer to it is cleared first.
  ~Impl() {
    watchdog->on_fire = nullptr;
    watchdog->disarm();
  }

  // Closes the TCP socket without a TLS or WebSocket farewell; the pending operation then
  // completes with an error. The connection cannot be used afterwards.
  void drop_socket() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  ssl::context ctx;  // outlives the stream that uses it
  Stream ws;
  std::shared_ptr<Watchdog> watchdog;
  beast::flat_buffer buffer;

  // The wait in progress, as the control-frame callback sees it.
  ControlFrames control = ControlFrames::Skip;
  // Kept so that the control-frame callback can restart the wait with its full length.
  Duration limit{};
  std::optional<WsIncoming> reported;
  bool close_received = false;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

// Runs lookup, TCP connect, TLS and WebSocket handshake under a single limit, not one per phase.
// The caller must run on a strand, as ws_session does, because the timer and control callbacks
// share this state without a lock.
asio::awaitable<std::expected<std::unique_ptr<WsConnection>, ConnectFailure>> WsConnection::open(std::string url,
                                                                                                 TlsTrust trust,
                                                                                                 Duration limit) {
  using Result = std::expected<std::unique_ptr<WsConnection>, ConnectFailure>;
  auto address = parse_address(url);
  if (!address) co_return std::unexpected(ConnectFailure{false, address.error()});

  auto ex = co_await asio::this_coro::executor;
  auto watchdog = std::make_shared<Watchdog>(ex);
  // However the opening ends (an exception included), the limit must not outlive what it closes.
  struct Disarm {
    std::shared_ptr<Watchdog> w;
    ~Disarm() {
      w->on_fire = nullptr;
      w->disarm();
    }
  } disarm_on_exit{watchdog};

  // The name lookup runs on the resolver's own thread and cannot be interrupted; its result is handed over
  // through this state so that the time limit does not have to wait for it.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    tcp::resolver resolver;
    // Used as an event, not a clock: cancelling it wakes the coroutine.
    asio::steady_timer done;
    bool finished = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  // Shared ownership lets the resolver's handler run after open() has given up and returned.
  auto lookup = std::make_shared<Lookup>(ex);
  watchdog->on_fire = [lookup] {
    lookup->resolver.cancel();
    lookup->done.cancel();
  };
  watchdog->arm(limit);
  // When the limit has run out, the phase's error is only the consequence, so the time-out is
  // reported instead. Otherwise the text reads like "tcp connect: " plus the system's message.
  auto fail = [&](std::string phase, const error_code& ec) -> Result {
    watchdog->on_fire = nullptr;
    bool timed_out = watchdog->fired;
    watchdog->disarm();
    if (timed_out) return std::unexpected(ConnectFailure{true, {}});
    return std::unexpected(ConnectFailure{false, phase + ": " + ec.message()});
  };

  lookup->done.expires_at(asio::steady_timer::time_point::max());
  lookup->resolver.async_resolve(address->host, address->port,
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->finished = true;
                                   lookup->ec = ec;
                                   lookup->results = std::move(results);
                                   lookup->done.cancel();
                                 });
  // The wait's own result says nothing, since both the lookup and the limit end it by cancelling;
  // `finished` tells them apart. On the strand the resolver's handler cannot run before this wait
  // is registered.
  co_await lookup->done.async_wait(kAwait);
  co_await throw_if_cancelled();
  if (!lookup->finished) co_return fail("resolve", asio::error::operation_aborted);
  if (lookup->ec) co_return fail("resolve", lookup->ec);

  auto tls = make_tls_context(trust);
  if (!tls) {
    watchdog->on_fire = nullptr;
    watchdog->disarm();
    co_return std::unexpected(ConnectFailure{false, tls.error()});
  }
  auto impl = std::make_unique<Impl>(ex, std::move(*tls));
  Impl* raw = impl.get();
  // From here the limit closes the socket instead of abandoning the lookup. The pointer stays
  // valid when impl is moved into the connection, as the object itself does not move.
  watchdog->on_fire = [raw] { raw->drop_socket(); };

  {
    auto [ec, endpoint] = co_await asio::async_connect(beast::get_lowest_layer(raw->ws), lookup->results, kAwait);
    co_await throw_if_cancelled();
    if (ec) co_return fail("tcp connect", ec);
  }

  SSL* ssl_handle = raw->ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (address->ip_literal) {
    // An IP literal is matched against the certificate's IP entries, and no server name is sent,
    // since that TLS extension carries only host names.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address->host.c_str()) != 1)
      co_return fail("tls", asio::error::invalid_argument);
  } else {
    // "*.example.org" may still match, but a partial label such as "w*.example.org" may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Both must precede the handshake: the first fixes the name the certificate has to carry, the
    // second tells the server which certificate to present.
    if (X509_VERIFY_PARAM_set1_host(param, address->host.c_str(), address->host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl_handle, address->host.c_str()) != 1)
      co_return fail("tls", asio::error::invalid_argument);
  }
  {
    auto [ec] = co_await raw->ws.next_layer().async_handshake(ssl::stream_base::client, kAwait);
    co_await throw_if_cancelled();
    if (ec) co_return fail("tls handshake", ec);
  }

  // The plain handshake from the address alone: nothing beyond the headers the protocol needs.
  raw->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // Each message goes out as one frame, whatever its size.
  raw->ws.auto_fragment(false);
  {
    auto [ec] = co_await raw->ws.async_handshake(address->host_header, address->path, kAwait);
    co_await throw_if_cancelled();
    if (ec) co_return fail("websocket handshake", ec);
  }
  watchdog->on_fire = nullptr;
  bool timed_out = watchdog->fired;
  watchdog->disarm();
  // The limit may fire just after the handshake completed; the socket is closed by then, so
  // success would hand out a dead connection.
  if (timed_out) co_return std::unexpected(ConnectFailure{true, {}});

  raw->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      // Only noted here; next() reads the code and reason from the stream once its read has ended.
      raw->close_received = true;
      return;
    }
    if (raw->control == ControlFrames::Skip) {
      raw->watchdog->arm(raw->limit);  // any message restarts the limit
      return;
    }
    if (raw->reported) return;
    WsIncoming in;
    in.kind = kind == websocket::frame_type::ping ? WsIncoming::Kind::Ping : WsIncoming::Kind::Pong;
    in.data = std::string(payload.data(), payload.size());
    raw->reported = std::move(in);
    // Ends the pending read so that next() returns the reported frame at once. In Report mode a
    // ping or pong therefore costs the connection.
    raw->drop_socket();
  });
  raw->watchdog->on_fire = [raw] { raw->drop_socket(); };
  co_return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_text(std::string text) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), kAwait);
  co_await throw_if_cancelled();
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// The bytes are not copied: the caller keeps them alive until the write completes.
asio::awaitable<std::expected<void, std::string>> WsConnection::send_binary(std::span<const uint8_t> bytes) {
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()), kAwait);
  co_await throw_if_cancelled();
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Waits for one message and turns every ending except cancellation into a WsIncoming. The checks
// run from the most specific cause to the least, because a dropped socket also leaves an error in
// ec.
asio::awaitable<WsIncoming> WsConnection::next(Duration limit, ControlFrames control) {
  Impl& s = *impl_;
  s.control = control;
  s.limit = limit;
  s.reported.reset();
  s.buffer.clear();
  s.watchdog->arm(limit);
  auto [ec, n] = co_await s.ws.async_read(s.buffer, kAwait);
  bool timed_out = s.watchdog->fired;
  s.watchdog->disarm();
  co_await throw_if_cancelled();

  WsIncoming in;
  if (s.reported) co_return std::move(*s.reported);
  if (s.close_received) {
    // A close message, however the closing handshake that follows it ended.
    const auto& reason = s.ws.reason();
    in.kind = WsIncoming::Kind::Close;
    if (reason.code != websocket::close_code::none) in.close_code = static_cast<uint16_t>(reason.code);
    in.close_reason = std::string(reason.reason.data(), reason.reason.size());
    co_return in;
  }
  // Tested before ec, which would otherwise show the closed socket as a receive error.
  if (timed_out) {
    in.kind = WsIncoming::Kind::TimedOut;
    co_return in;
  }
  // A peer that drops TCP without ending TLS properly counts as the end of the stream, the same as
  // an orderly one.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    in.kind = WsIncoming::Kind::End;
    co_return in;
  }
  if (ec) {
    in.kind = WsIncoming::Kind::Error;
    in.data = ec.message();
    co_return in;
  }
  in.kind = s.ws.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
  in.data = beast::buffers_to_string(s.buffer.data());
  co_return in;
}

}  // namespace nuvek::stt::detail
