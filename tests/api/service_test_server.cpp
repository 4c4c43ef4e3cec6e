/*
 * Runs an HTTP server on a free loopback port and its own thread, with one handler for GET and
 * POST. The handler records the request, copies the next scripted answer, then waits, runs the
 * hook or cuts the body as that answer says. Test and handler share one state, guarded by its
 * mutex. Shutting down frees held requests before it stops the server and joins the thread.
 */
#include "service_test_server.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace nuvek::api::test {

struct ServiceTestServer::State {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<Answer> script;
  std::vector<Seen> requests;
};

struct ServiceTestServer::Thread {
  std::thread t;
};

// Gives the first match. The name must be passed in lower case, since the stored names were folded
// and the comparison is exact.
std::optional<std::string> Seen::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

ServiceTestServer::ServiceTestServer(std::vector<Answer> script)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<httplib::Server>()),
      thread_(std::make_unique<Thread>()) {
  state_->script = std::move(script);
  auto state = state_;
  auto handle = [state](const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.method, req.target, {req.params.begin(), req.params.end()}, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers.emplace_back(std::move(name), v);
    }
    Answer answer;
    {
      std::unique_lock lock(state->mutex);
      state->requests.push_back(std::move(seen));
      if (!state->script.empty()) {
        answer = state->script.front();
        // The last answer stays, so a script of A and B answers A, B, B and so on. An empty script
        // gives the default answer, 200 with "{}".
        if (state->script.size() > 1) state->script.erase(state->script.begin());
      }
      // Waiting gives up the mutex, so other requests and the test's own calls go on meanwhile.
      if (answer.hold) state->released_cv.wait(lock, [&] { return state->released; });
    }
    // Runs without the lock, so the hook may itself call script() or requests().
    if (answer.before_answer) answer.before_answer();
    res.status = answer.status;
    if (answer.cut_body) {
      // Promises more than it sends, then closes: the body breaks off after `body`.
      res.set_content_provider(answer.body.size() + 100, answer.content_type,
                               [body = answer.body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size());
                                 return offset == 0;
                               });
    } else {
      res.set_content(answer.body, answer.content_type.c_str());
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("service test server: cannot bind");
  thread_->t = std::thread([s = server_.get()] { s->listen_after_bind(); });
  for (int i = 0; i < 2500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

ServiceTestServer::~ServiceTestServer() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a handler about to wait cannot miss the wake-up; one left
    // waiting would block the join below.
    state_->released = true;
  }
  state_->released_cv.notify_all();
  server_->stop();
  if (thread_->t.joinable()) thread_->t.join();
}

std::string ServiceTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ServiceTestServer::script(std::vector<Answer> answers) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(answers);
}

std::vector<Seen> ServiceTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace nuvek::api::test
