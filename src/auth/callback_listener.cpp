// The only translation unit that sees the embedded HTTP server.
#include "auth/callback_listener_internal.hpp"
#include "runtime/guard.hpp"

#include <boost/asio/post.hpp>
#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace nuvek::auth::detail {

struct CallbackListener::Server {
  // Waits for the server's threads: the accept loop ends once the listening socket is shut down, but it then
  // waits for every connection still open.
  ~Server() {
    runtime::expect_blocking_allowed("the callback listener's join of its server threads");
    if (thread.joinable()) thread.join();
    if (listening >= 0) ::close(listening);
  }

  httplib::Server http;
  std::thread thread;
  // The listener's own descriptor of the bound listening socket (a duplicate of the server's), once the bind
  // succeeded. The accept loop closes its descriptor when it ends, on its own or when told to, and that number may
  // then belong to any other socket of the process; this one stays the listener's until the server is gone.
  int listening = -1;
  std::mutex mutex;
  // Where the server's threads hand requests over; gone once the listener closes or the server stopped.
  std::optional<runtime::Sender<ListenerRequest>> requests;

  void refuse_further_requests() {
    std::lock_guard lock(mutex);
    requests.reset();
  }
};

namespace {

constexpr const char* kPlainText = "text/plain; charset=UTF-8";

bool from_loopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

// The methods the embedded server parses; it refuses every other one before any handler runs.
bool known_method(const std::string& method) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
    if (method == m) return true;
  return false;
}

}  // namespace

std::expected<std::unique_ptr<CallbackListener>, std::string> CallbackListener::bind(
    uint16_t port, boost::asio::any_io_executor blocking) {
  std::unique_ptr<CallbackListener> listener(new CallbackListener());
  listener->port_ = port;
  listener->blocking_ = std::move(blocking);
  listener->server_ = std::make_unique<Server>();
  Server* server = listener->server_.get();
  auto [tx, rx] = runtime::unbounded_channel<ListenerRequest>();
  server->requests.emplace(std::move(tx));
  listener->requests_.emplace(std::move(rx));

  // The server's default shares the port with any later socket of this user that asks to (SO_REUSEPORT): a second
  // sign-in, or another program, would then bind the same port and receive some of the callbacks. Only the
  // reuse of a port whose old connections are still closing is allowed.
  int candidate = -1;
  server->http.set_socket_options([&candidate](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    candidate = sock;
  });
  // One request per connection: nothing lingers on a kept-alive connection once the sign-in is over.
  server->http.set_keep_alive_max_count(1);
  server->http.set_pre_routing_handler([server](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Connection", "close");
    if (!from_loopback(req.remote_addr)) {
      res.status = 403;
      res.set_content("forbidden", kPlainText);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto [answer_tx, answer_rx] = runtime::oneshot<ListenerAnswer>();
    bool queued = false;
    {
      std::lock_guard lock(server->mutex);
      if (server->requests) {
        queued = !server->requests->try_send(ListenerRequest{req.method, req.target, std::move(answer_tx)});
      }
    }
    std::optional<ListenerAnswer> answer;
    if (queued) answer = answer_rx.blocking_wait();
    if (!answer) {
      // The sign-in this listener served is over.
      res.status = 503;
      res.set_content("sign-in is over", kPlainText);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = answer->status;
    res.set_content(answer->body, answer->content_type);
    return httplib::Server::HandlerResponse::Handled;
  });

  // A request whose method the embedded server does not know never reaches the handler above: the server answers
  // it 400 itself. It is a method the listener refuses, like any other that is not GET.
  httplib::Server::HandlerWithResponse unknown_method = [](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 400 || !res.body.empty() || req.method.empty() || known_method(req.method) ||
        req.version.rfind("HTTP/", 0) != 0)
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Connection", "close");
    res.set_content("method not allowed", kPlainText);
    return httplib::Server::HandlerResponse::Handled;
  };
  server->http.set_error_handler(std::move(unknown_method));

  if (!server->http.bind_to_port("127.0.0.1", port)) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // The bound socket is the last one the options saw; the hook no longer refers to `candidate` once it is gone.
  // Until the loop below starts, nothing but this thread can close it.
  server->listening = ::fcntl(candidate, F_DUPFD_CLOEXEC, 0);
  server->http.set_socket_options([](socket_t) {});
  if (server->listening < 0) {
    ::close(candidate);  // the loop never ran: the socket is still this thread's alone
    return std::unexpected("cannot keep the listening socket of 127.0.0.1:" + std::to_string(port));
  }
  server->thread = std::thread([server] {
    server->http.listen_after_bind();
    // Stopped, by the listener's end or on its own: a waiter then reads the end of the requests.
    server->refuse_further_requests();
  });
  return listener;
}

CallbackListener::~CallbackListener() {
  if (!server_) return;
  server_->refuse_further_requests();
  // Dropping the receiver drops the requests not yet taken, which answers their connections.
  requests_.reset();
  // Shutting the listening socket down ends the accept loop whether it already waits or has yet to start (its
  // next accept fails at once), so nothing has to wait for the loop to be running; the loop closes its descriptor.
  // The server's own stop would be lost if it came before the loop ran. No connection is accepted from here on,
  // and the port can be bound again at once.
  ::shutdown(server_->listening, SHUT_RDWR);
  if (!blocking_) return;
  boost::asio::post(blocking_, [server = std::move(server_)]() mutable { server.reset(); });
}

boost::asio::awaitable<std::expected<ListenerRequest, std::string>> CallbackListener::next() {
  auto request = co_await requests_->recv();
  if (!request) co_return std::unexpected(std::string("the callback listener stopped"));
  co_return std::move(*request);
}

}  // namespace nuvek::auth::detail
