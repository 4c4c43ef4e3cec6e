// A model server on 127.0.0.1 for the download tests: serves named files with byte ranges the way a real one does,
// records every request, and can be scripted per request to misbehave (other statuses, wrong ranges, bodies that
// stop early or run long, a transfer that stalls until released).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nuvek::local::testing {

struct ServedRequest {
  std::string method;
  std::string path;  // without the leading "/"
  std::optional<std::string> range;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // No Content-Length: the body ends when the connection closes.
  bool close_delimited = false;
  // Sends this much of the body, then waits until the server is released (or stopped) and closes.
  std::optional<size_t> stall_after;
};

class ModelServer {
 public:
  using Script = std::function<std::optional<ScriptedReply>(const ServedRequest&)>;

  ModelServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("model server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ModelServer() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard g(m_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + "/" + path; }

  void put(const std::string& path, std::string content) {
    std::lock_guard g(m_);
    files_[path] = std::move(content);
  }
  // Consulted first for every request; nothing falls through to the plain file service.
  void script(Script s) {
    std::lock_guard g(m_);
    script_ = std::move(s);
  }
  void release() {
    {
      std::lock_guard g(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool stalled() const {
    std::lock_guard g(m_);
    return stalled_ > 0;
  }
  std::vector<ServedRequest> requests() const {
    std::lock_guard g(m_);
    return requests_;
  }
  std::vector<ServedRequest> gets() const {
    std::vector<ServedRequest> out;
    for (auto& r : requests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }
  void clear_requests() {
    std::lock_guard g(m_);
    requests_.clear();
  }

  // The plain service: HEAD and GET, one "bytes=N-" range.
  static ScriptedReply serve(const std::string& content, const ServedRequest& r) {
    ScriptedReply reply;
    if (r.method == "HEAD") {
      reply.headers.emplace_back("Content-Length", std::to_string(content.size()));
      return reply;
    }
    if (!r.range) {
      reply.body = content;
      return reply;
    }
    size_t from = std::stoull(r.range->substr(6));
    if (from >= content.size()) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
      return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(content.size() - 1) + "/" +
                                                    std::to_string(content.size()));
    reply.body = content.substr(from);
    return reply;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard g(m_);
      if (stopping_) {
        ::close(c);
        return;
      }
      workers_.emplace_back([this, c] { handle(c); });
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 206: return "Partial Content";
      case 404: return "Not Found";
      case 416: return "Range Not Satisfiable";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    ServedRequest r;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.path = head.substr(sp1 + 2, sp2 - sp1 - 2);
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      size_t end = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, end - at - 2);
      if (line.size() > 6 && (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0)) {
        r.range = line.substr(line.find(':') + 2);
      }
      at = end;
      if (line.empty()) break;
    }
    std::optional<ScriptedReply> reply;
    Script script;
    std::optional<std::string> content;
    {
      std::lock_guard g(m_);
      requests_.push_back(r);
      script = script_;
      if (auto it = files_.find(r.path); it != files_.end()) content = it->second;
    }
    if (script) reply = script(r);
    if (!reply) {
      if (content) {
        reply = serve(*content, r);
      } else {
        reply = ScriptedReply{.status = 404,
                              .headers = {},
                              .body = "no such file",
                              .close_delimited = false,
                              .stall_after = std::nullopt};
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " " + reason(reply->status) + "\r\n";
    bool has_length = false;
    for (auto& [k, v] : reply->headers) {
      out += k + ": " + v + "\r\n";
      has_length = has_length || k == "Content-Length";
    }
    if (!reply->close_delimited && !has_length) out += "Content-Length: " + std::to_string(reply->body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (r.method != "HEAD") {
      out += reply->stall_after ? reply->body.substr(0, *reply->stall_after) : reply->body;
    }
    send_all(c, out);
    if (reply->stall_after) {
      std::unique_lock lock(m_);
      ++stalled_;
      cv_.wait(lock, [&] { return released_; });
      --stalled_;
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  static void send_all(int c, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  int stalled_ = 0;
  std::vector<std::thread> workers_;
  std::map<std::string, std::string> files_;
  Script script_;
  std::vector<ServedRequest> requests_;
};

}  // namespace nuvek::local::testing
