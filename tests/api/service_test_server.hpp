// A stand-in for the maker's service on 127.0.0.1: answers GET and POST requests from a script of answers (one
// per request, the last one repeated) that the test may replace at any time, and records every request.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace nuvek::api::test {

struct Seen {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> query;    // the parameters as the server reads them, decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct Answer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Never answer (until the server is destroyed): the client's own time limit has to end the call.
  bool hold = false;
  // The body breaks off: the head promises more than `body`, and the connection closes after it.
  bool cut_body = false;
  // Runs on the server's thread after the request has arrived and before it is answered.
  std::function<void()> before_answer;
};

class ServiceTestServer {
 public:
  explicit ServiceTestServer(std::vector<Answer> script = {Answer{}});
  ~ServiceTestServer();
  ServiceTestServer(const ServiceTestServer&) = delete;
  ServiceTestServer& operator=(const ServiceTestServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:port"
  // Answers from now on: the first to the next request, and so on; the last one repeats.
  void script(std::vector<Answer> answers);
  std::vector<Seen> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace nuvek::api::test
