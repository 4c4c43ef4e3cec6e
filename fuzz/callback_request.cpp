// The browser sign-in's callback as the listener and the sign-in read it: the input is the raw request the
// "browser" sends to the listener's port, with every "{state}" replaced by the sign-in's real state (so that the
// valid path is reachable). A final request with a wrong state ends a sign-in that is still waiting.
#include "fuzz_support.hpp"
#include "auth/session.hpp"
#include "auth/signin.hpp"
#include "platform/credentials.hpp"
#include "platform/url_opener.hpp"
#include "platform/headless/memory_credentials.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

// Records the start address instead of opening a browser.
class RecordingOpener final : public nuvek::platform::UrlOpener {
 public:
  nuvek::platform::ShellResult open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    url_ = std::string(url);
    cv_.notify_all();
    return {};
  }
  std::string take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !url_.empty(); });
    return std::exchange(url_, std::string());
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string url_;
};

// The state of a start address, still percent-encoded as the browser would carry it back.
std::string callback_state_of(const std::string& url) {
  auto at = url.find("&state=");
  if (at == std::string::npos) nuvek::fuzz::fuzz_violation("start address without a state", __FILE__, __LINE__);
  at += 7;
  return url.substr(at, url.find('&', at) - at);
}

// The port is the second part of the state ("uuid:port:device", the colons encoded as %3A).
int callback_port_of(const std::string& state) {
  auto first = state.find("%3A");
  if (first == std::string::npos) nuvek::fuzz::fuzz_violation("state without a port", __FILE__, __LINE__);
  return std::atoi(state.c_str() + first + 3);
}

// Sends the bytes on one connection, ends it and reads until the server closes it.
void send_to_listener(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {}
  }
  ::close(fd);
}

struct CallbackHarness {
  nuvek::runtime::Runtime rt{nuvek::runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<nuvek::platform::MemoryCredentialStore> store =
      std::make_shared<nuvek::platform::MemoryCredentialStore>();
  nuvek::auth::Session session;
  std::shared_ptr<nuvek::auth::AuthManager> manager = std::make_shared<nuvek::auth::AuthManager>(session, store);
  nuvek::settings::Settings settings{nuvek::fuzz::scratch_dir() / "callback-settings"};
  RecordingOpener opener;

  CallbackHarness() { nuvek::auth::register_auth_manager(session, manager); }
  ~CallbackHarness() { rt.shutdown(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  static CallbackHarness h;
  auth::SignInOptions options{.base_url = "http://127.0.0.1:9"};
  options.blocking = h.rt.blocking_executor();
  auto done = boost::asio::co_spawn(
      boost::asio::make_strand(h.rt.executor()),
      auth::desktop_oauth_sign_in(*h.manager, h.settings, h.opener, auth::OAuthProvider::Google, options),
      boost::asio::use_future);
  const std::string state = callback_state_of(h.opener.take());
  const int port = callback_port_of(state);

  std::string request(reinterpret_cast<const char*>(data), size);
  for (size_t at; (at = request.find("{state}")) != std::string::npos;) request.replace(at, 7, state);
  send_to_listener(port, request);
  // Still waiting after that (a refused or unparsed request): a wrong state ends it.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    send_to_listener(port, "GET /callback?state=ended HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  (void)done.get();
  return 0;
}
