// An HTTP(S) server on 127.0.0.1 that records every POST and GET request (method, path, query, headers, body and
// multipart parts in order) and answers each one as its case says.
#pragma once

#include "test_pki.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace nuvek::stt::test_support {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // empty for a multipart body
  std::vector<RecordedPart> parts;

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait before answering until the server is released (or destroyed).
  bool hold = false;
  // Announce the body's length but close the connection before sending any of it.
  bool cut_body = false;
};

class TestHttpServer {
 public:
  // Plain HTTP, or HTTPS with the PKI's server certificate.
  explicit TestHttpServer(HttpAnswer answer, const TestPki* tls = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:port" (or https)
  std::vector<RecordedRequest> requests() const;
  // True once `n` requests have arrived (false after a generous wait).
  bool wait_requests(size_t n) const;
  void release();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  bool tls_ = false;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace nuvek::stt::test_support
