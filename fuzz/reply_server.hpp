// A loopback HTTP server whose every answer is the one set last: the fuzz targets of the readers that only ever
// see a reply inside the product's own request code put the input there and let the product ask for it.
#pragma once

#include "fuzz_support.hpp"

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

namespace nuvek::fuzz {

class ReplyServer {
 public:
  ReplyServer() {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) fuzz_violation("reply server: cannot bind 127.0.0.1", __FILE__, __LINE__);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bounded by the server's own start, not by a clock: listen_after_bind sets it running before it accepts.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ReplyServer() {
    server_.stop();
    thread_.join();
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string_view body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_.assign(body);
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nuvek::fuzz
