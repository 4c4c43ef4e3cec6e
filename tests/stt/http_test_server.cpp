/*
 * Runs an httplib server on its own thread and port, keeps a copy of the requests it gets and
 * gives them one preset answer. The constructor installs the handlers, binds a free port and
 * starts listening, so base_url() is usable as soon as it returns. Handler threads and the test
 * meet in State, under one mutex: a handler records its request first and answers afterwards,
 * which lets a test see a request whose answer is still held. The destructor releases held answers
 * before it stops the server and joins the thread.
 */
#include "http_test_server.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace nuvek::stt::test_support {

struct TestHttpServer::State {
  HttpAnswer answer;
  mutable std::mutex mutex;
  std::condition_variable released_cv;
  mutable std::condition_variable arrived_cv;
  bool released = false;
  std::vector<RecordedRequest> requests;
};

struct TestHttpServer::Thread {
  std::thread t;
  std::filesystem::path dir;
};

// The search compares exactly, so the caller must pass a lower-case name; with a repeated header
// the first stored value is returned.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

TestHttpServer::TestHttpServer(HttpAnswer answer, const TestPki* tls)
    : state_(std::make_shared<State>()), tls_(tls != nullptr), thread_(std::make_unique<Thread>()) {
  state_->answer = std::move(answer);
  if (tls) {
    // The process id and the object's address keep the folders of parallel test processes and of
    // several live servers apart.
    thread_->dir = std::filesystem::temp_directory_path() / ("nuvek-http-test-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(thread_->dir);
    write_file(thread_->dir / "cert.pem", tls->cert_pem);
    write_file(thread_->dir / "key.pem", tls->key_pem);
    server_ =
        std::make_unique<httplib::SSLServer>((thread_->dir / "cert.pem").c_str(), (thread_->dir / "key.pem").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Answers leave at once instead of waiting for the client's acknowledgement of the head (Nagle's rule).
  server_->set_tcp_nodelay(true);
  // The handlers hold the shared State rather than this object, so they carry their own ownership
  // of it.
  auto state = state_;
  auto head_of = [](const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    return r;
  };
  auto answer_with = [state](RecordedRequest r, httplib::Response& res) {
    HttpAnswer answer;
    {
      std::unique_lock lock(state->mutex);
      // Recording comes before any waiting, so wait_requests() can succeed while the answer is
      // held.
      state->requests.push_back(std::move(r));
      state->arrived_cv.notify_all();
      answer = state->answer;
      // The wait gives up the mutex, so release() and requests() can run meanwhile. After 30
      // seconds the answer goes out even without a release.
      if (answer.hold) state->released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->released; });
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.cut_body) {
      // The announced length exceeds the body by 100, so it is above zero even for an empty body:
      // "{}" announces 102 bytes. The provider then returns false, which makes httplib abandon the
      // response.
      res.set_content_provider(answer.body.size() + 100, answer.content_type,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else {
      res.set_content(answer.body, answer.content_type.c_str());
    }
  };
  server_->Post(".*", [head_of, answer_with](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& content) {
    RecordedRequest r = head_of(req);
    if (req.is_multipart_form_data()) {
      content(
          [&](const httplib::MultipartFormData& part) {
            r.parts.push_back(RecordedPart{part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t len) {
            // httplib reports a part's header before its data, so back() is the part being read.
            r.parts.back().content.append(data, len);
            return true;
          });
    } else {
      content([&](const char* data, size_t len) {
        r.body.append(data, len);
        return true;
      });
    }
    answer_with(std::move(r), res);
  });
  server_->Get(".*", [head_of, answer_with](const httplib::Request& req, httplib::Response& res) {
    answer_with(head_of(req), res);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind");
  thread_->t = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // Waits at most 500 times 2 ms, about one second, for the listening thread to come up.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestHttpServer::~TestHttpServer() {
  // Without this, a held handler could keep the join below waiting for up to 30 seconds.
  release();
  server_->stop();
  if (thread_->t.joinable()) thread_->t.join();
  if (!thread_->dir.empty()) {
    std::error_code ec;
    // The error_code form reports a failure without throwing out of the destructor.
    std::filesystem::remove_all(thread_->dir, ec);
  }
}

std::string TestHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool TestHttpServer::wait_requests(size_t n) const {
  std::unique_lock lock(state_->mutex);
  // Returns at once if enough requests are already recorded, otherwise waits up to 20 seconds.
  return state_->arrived_cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->requests.size() >= n; });
}

void TestHttpServer::release() {
  {
    std::lock_guard lock(state_->mutex);
    // The flag is never reset, so later requests to a holding server are answered without waiting.
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

}  // namespace nuvek::stt::test_support
