// The browser sign-in's listener: an HTTP/1.1 server on 127.0.0.1 that hands every complete request, one at a
// time and in arrival order, to whoever waits on it, and sends back the answer that waiter gives. Private to the
// sign-in.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace nuvek::auth::detail {

struct ListenerAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct ListenerRequest {
  std::string method;
  std::string target;  // the request line's target, exactly as sent
  runtime::ReplySender<ListenerAnswer> answer;
};

class CallbackListener {
 public:
  // Binds 127.0.0.1:`port` and starts serving; the error says why the port could not be taken. `blocking` (the
  // runtime's blocking pool) is where the server's threads are waited for when the listener goes; inline when
  // it is none.
  static std::expected<std::unique_ptr<CallbackListener>, std::string> bind(uint16_t port,
                                                                            boost::asio::any_io_executor blocking = {});
  // Stops accepting and frees the port at once; requests still waiting for an answer are refused. A connection
  // the browser keeps open without a request holds its server thread until its keep-alive time runs out: the
  // threads are joined on `blocking`, never on the caller's thread.
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next request; an error when the server stopped serving on its own. Cancellable.
  boost::asio::awaitable<std::expected<ListenerRequest, std::string>> next();

 private:
  struct Server;
  CallbackListener() = default;
  uint16_t port_ = 0;
  boost::asio::any_io_executor blocking_;
  std::optional<runtime::Receiver<ListenerRequest>> requests_;
  std::unique_ptr<Server> server_;
};

}  // namespace nuvek::auth::detail
