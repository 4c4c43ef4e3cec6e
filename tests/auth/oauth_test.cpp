// The browser sign-in end to end: a stand-in browser is "opened" on the start address, reads the state from it
// and calls the listener on 127.0.0.1 back, as the service would send it there.
#include "signin_fixture.hpp"

#include "auth/callback_listener_internal.hpp"
#include "log/log.hpp"
#include "strings/percent.hpp"
#include "support/eventually.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace nuvek::auth {
namespace {

using namespace std::chrono_literals;
using test::Account;

constexpr const char* kOauthFuture = "2099-01-02T03:04:05Z";

// What the browser got back from the listener.
struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Percent-decodes the state out of the start address.
std::string state_of(const std::string& url) {
  auto at = url.find("&state=");
  auto end = url.find('&', at + 1);
  auto encoded = url.substr(at + 7, end - at - 7);
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

uint16_t port_of(const std::string& state) {
  auto first = state.find(':');
  return static_cast<uint16_t>(std::stoi(state.substr(first + 1, state.find(':', first + 1) - first - 1)));
}

Page send(uint16_t port, const std::string& method, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);  // the target goes as written, escapes and "+" included
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  httplib::Result res = method == "GET" ? client.Get(target.c_str()) : client.Post(target.c_str(), "x", "text/plain");
  if (!res) return Page{-1, "", httplib::to_string(res.error())};
  return Page{res->status, res->get_header_value("Content-Type"), res->body};
}

// A request line sent as it is, for targets a client library would not send.
Page send_raw(uint16_t port, const std::string& request_line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Page{-1, "", "connect"};
  }
  std::string request = request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Page page;
  if (reply.size() > 12) page.status = std::stoi(reply.substr(9, 3));
  if (auto body = reply.find("\r\n\r\n"); body != std::string::npos) page.body = reply.substr(body + 4);
  return page;
}

// A socket listening on 127.0.0.1:`port`, as another program would hold it; -1 when the port is in use.
int hold_port(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // connections of earlier tests may be closing
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The stand-in browser: records the address it was asked to open and then runs `visit` on a thread of its own.
class FakeBrowser final : public platform::UrlOpener {
 public:
  using Visit = std::function<std::vector<Page>(const std::string& state)>;
  explicit FakeBrowser(Visit visit = {}, std::optional<std::string> failure = std::nullopt)
      : visit_(std::move(visit)), failure_(std::move(failure)) {}
  ~FakeBrowser() override {
    if (thread_.joinable()) thread_.join();
  }
  platform::ShellResult open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (failure_) return std::unexpected(*failure_);
    if (visit_) {
      thread_ = std::thread([this, state = state_of(std::string(url))] {
        auto pages = visit_(state);
        std::lock_guard lock(mutex_);
        pages_ = std::move(pages);
      });
    }
    return {};
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Page> pages() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  Visit visit_;
  std::optional<std::string> failure_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<Page> pages_;
  std::thread thread_;
};

// Each test listens on ports of its own, so that tests run side by side do not meet.
// The tests' own ports lie below the system's range of ephemeral ports (32768 and up on Linux): a port inside
// it can be held for a moment by any outgoing connection of the tests running beside these ones.
SignInOptions options_for(uint16_t first_port, uint16_t count = 5) {
  return SignInOptions{.base_url = "https://api.example.test",
                       .first_port = first_port,
                       .last_port = static_cast<uint16_t>(first_port + count - 1)};
}

class BrowserSignIn : public ::testing::Test {
 protected:
  BrowserSignIn() : settings_(dir_.path()) {}

  std::future<std::expected<AuthSnapshot, AuthCommandError>> start(FakeBrowser& browser, SignInOptions options,
                                                                   OAuthProvider provider = OAuthProvider::Google) {
    options_ = std::move(options);
    // As the command does: the session is stored on the blocking pool.
    if (!options_.blocking) options_.blocking = rt_.blocking_executor();
    return boost::asio::co_spawn(rt_.executor(),
                                 desktop_oauth_sign_in(*account_.manager, settings_, browser, provider, options_),
                                 boost::asio::use_future);
  }
  std::string run(FakeBrowser& browser, SignInOptions options) {
    auto result = start(browser, std::move(options)).get();
    return result ? "ok " + to_json(*result).dump() : "error " + result.error().text();
  }

  test::TempDir dir_;
  settings::Settings settings_;
  Account account_;
  SignInOptions options_;
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

std::string query(const std::string& state, const std::string& rest) { return "/callback?state=" + state + rest; }

TEST(BrowserSignInTexts, StartAddressPagesAndErrorTexts) {
  EXPECT_EQ(strings::percent_encode("aZ09-._~ :/?&=+%é"), "aZ09-._~%20%3A%2F%3F%26%3D%2B%25%C3%A9");
  EXPECT_EQ(oauth_start_address("https://api.example.test", OAuthProvider::Apple, "u:49201:d"),
            "https://api.example.test/v1/auth/desktop/start?provider=apple&state=u%3A49201%3Ad&platform=" +
                strings::percent_encode(desktop_platform()));
  EXPECT_EQ(render_callback_page("<h2>x</h2>"),
            "<!doctype html><html><body style='font-family:sans-serif;padding:2rem;text-align:center'><h2>x</h2>"
            "</body></html>");
  EXPECT_EQ(AuthCommandError::oauth({OAuthError::Kind::NoFreePort, ""}).text(),
            "oauth: no free port for callback listener (49200-49300 all bound)");
  EXPECT_EQ(AuthCommandError::oauth({OAuthError::Kind::Http, "join: x"}).text(), "oauth: http: join: x");
}

TEST_F(BrowserSignIn, TheCallbackSignsInAndTheBrowserShowsTheSuccessPage) {
  FakeBrowser browser([](const std::string& state) {
    return std::vector<Page>{send(port_of(state), "GET",
                                  query(state, std::string("&session_token=tok%2Bx&expires_at=") + kOauthFuture +
                                                   "&email=ada%40example.com&provider=google&first_name=Ada+Mae"
                                                   "&last_name=Lovelace&ignored=1"))};
  });
  EXPECT_EQ(run(browser, options_for(29410)),
            R"(ok {"is_authenticated":true,"user":{"email":"ada@example.com","provider":"google",)"
            R"("first_name":"Ada Mae","last_name":"Lovelace"},"expires_at":"2099-01-02T03:04:05+00:00"})");
  auto opened = browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  auto state = state_of(opened[0]);
  auto device_id = settings_.device_id();
  ASSERT_TRUE(device_id);
  // uuid v4 ":" port ":" device id
  ASSERT_EQ(state.size(), 36u + 1 + 5 + 1 + device_id->size()) << state;
  EXPECT_EQ(state[14], '4');
  EXPECT_EQ(state.substr(37, 5), std::to_string(port_of(state)));
  EXPECT_EQ(state.substr(43), *device_id);
  EXPECT_EQ(opened[0], oauth_start_address("https://api.example.test", OAuthProvider::Google, state));

  auto pages = browser.pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].content_type, "text/html; charset=utf-8");
  EXPECT_EQ(pages[0].body,
            render_callback_page("<h2>Signed in</h2><p>You can close this window and return to Nuvek.</p>"));
  EXPECT_EQ(account_.entry(kTokenAccount), "tok+x");
  EXPECT_EQ(account_.entry(kExpiresAccount), kOauthFuture);
  EXPECT_EQ(account_.entry(kProviderAccount), "google");
  // The port is free again once the wait is over.
  EXPECT_EQ(send(port_of(state), "GET", "/").status, -1);
}

TEST_F(BrowserSignIn, CallbacksThatEndTheWaitWithoutASession) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& state)> target;
    std::string page_message;  // empty: the success page
    std::string error;
  };
  const std::string invalid = "<h2>Sign-in failed</h2><p>Invalid state (possible CSRF). You can close this window.</p>";
  const std::string missing = "<h2>Sign-in failed</h2><p>Missing token. You can close this window.</p>";
  auto with_token = std::string("&session_token=t&expires_at=") + kOauthFuture;
  const std::vector<Case> cases = {
      {"icon request first", [](const std::string&) { return std::string("/favicon.ico"); }, invalid,
       "oauth: invalid state (possible CSRF)"},
      {"other uuid",
       [&](const std::string& s) {
         std::string other = s;
         other[0] = s[0] == '0' ? '1' : '0';
         return query(other, with_token);
       },
       invalid, "oauth: invalid state (possible CSRF)"},
      {"other device", [&](const std::string& s) { return query(s + "x", with_token); }, invalid,
       "oauth: invalid state (possible CSRF)"},
      {"other port",
       [&](const std::string& s) {
         auto p = std::to_string(port_of(s));
         std::string other = s;
         other.replace(37, 5, p == "29421" ? "29422" : "29421");
         return query(other, with_token);
       },
       invalid, "oauth: invalid state (possible CSRF)"},
      {"right state given first, wrong one last",
       [&](const std::string& s) { return query(s, with_token + "&state=wrong"); }, invalid,
       "oauth: invalid state (possible CSRF)"},
      {"no token", [](const std::string& s) { return query(s, fmt::format("&expires_at={}", kOauthFuture)); }, missing,
       "oauth: missing session_token in callback"},
      {"no expiry", [](const std::string& s) { return query(s, "&session_token=t"); }, "",
       "session: parse expires_at: missing expires_at"},
  };
  ASSERT_TRUE(save_session(account_.session, *account_.store, "old-token", kOauthFuture, std::nullopt, "email",
                           std::nullopt, std::nullopt));
  uint16_t first_port = 29420;
  for (const auto& c : cases) {
    FakeBrowser browser(
        [&](const std::string& state) { return std::vector<Page>{send(port_of(state), "GET", c.target(state))}; });
    EXPECT_EQ(run(browser, options_for(first_port)), "error " + c.error) << c.name;
    auto pages = browser.pages();
    ASSERT_EQ(pages.size(), 1u) << c.name;
    EXPECT_EQ(pages[0].status, 200) << c.name;
    EXPECT_EQ(pages[0].body,
              render_callback_page(c.page_message.empty()
                                       ? "<h2>Signed in</h2><p>You can close this window and return to Nuvek.</p>"
                                       : c.page_message))
        << c.name;
    EXPECT_EQ(account_.entry(kTokenAccount), "old-token") << c.name;
    EXPECT_EQ(account_.session.token(), "old-token") << c.name;
  }
}

TEST_F(BrowserSignIn, AcceptedStateFormsAndOptionalFields) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& state)> target;
    std::string expected;
    std::optional<std::string> stored_email;
  };
  auto escaped = [](const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == ':' ? std::string("%3a") : std::string(1, ch);
    return out;
  };
  auto token = std::string("&session_token=t&expires_at=") + kOauthFuture;
  const std::vector<Case> cases = {
      {"colons escaped, no provider, no e-mail", [&](const std::string& s) { return query(escaped(s), token); },
       R"(ok {"is_authenticated":true,"user":{"email":null,"provider":"","first_name":null,"last_name":null},)"
       R"("expires_at":"2099-01-02T03:04:05+00:00"})"},
      {"wrong state first, right one last, any path",
       [&](const std::string& s) { return "/?state=nope" + token + "&state=" + s + "&provider=apple"; },
       R"(ok {"is_authenticated":true,"user":{"email":null,"provider":"apple","first_name":null,"last_name":null},)"
       R"("expires_at":"2099-01-02T03:04:05+00:00"})"},
      // The address is kept folded, as the e-mail sign-in keeps it, so both name one account.
      {"an address with capitals",
       [&](const std::string& s) { return query(s, token + "&email=Ada%40Example.com&provider=google"); },
       R"(ok {"is_authenticated":true,"user":{"email":"ada@example.com","provider":"google","first_name":null,)"
       R"("last_name":null},"expires_at":"2099-01-02T03:04:05+00:00"})",
       "ada@example.com"},
      {"an empty address names no account", [&](const std::string& s) { return query(s, token + "&email="); },
       R"(ok {"is_authenticated":true,"user":{"email":null,"provider":"","first_name":null,"last_name":null},)"
       R"("expires_at":"2099-01-02T03:04:05+00:00"})"},
  };
  uint16_t first_port = 29430;
  for (const auto& c : cases) {
    ASSERT_TRUE(save_session(account_.session, *account_.store, "old-token", kOauthFuture, "old@example.com", "google",
                             "Old", "User"));
    FakeBrowser browser(
        [&](const std::string& state) { return std::vector<Page>{send(port_of(state), "GET", c.target(state))}; });
    EXPECT_EQ(run(browser, options_for(first_port)), c.expected) << c.name;
    EXPECT_EQ(account_.entry(kEmailAccount), c.stored_email) << c.name;
    EXPECT_EQ(account_.entry(kFirstNameAccount), std::nullopt) << c.name;
  }
}

TEST_F(BrowserSignIn, RefusedRequestsLeaveTheWaitGoingOn) {
  FakeBrowser browser([](const std::string& state) {
    auto port = port_of(state);
    std::vector<Page> pages;
    pages.push_back(send(port, "POST", query(state, "&session_token=t")));
    pages.push_back(send_raw(port, "HEAD " + query(state, "&session_token=t") + " HTTP/1.1"));
    pages.push_back(send_raw(port, "GET //exa%20mple/?state=x HTTP/1.1"));
    pages.push_back(send_raw(port, "GET http://1.2.3.999/ HTTP/1.1"));
    // Methods the embedded server itself does not know.
    pages.push_back(send_raw(port, "PROPFIND " + query(state, "&session_token=t") + " HTTP/1.1"));
    pages.push_back(send_raw(port, "BREW / HTTP/1.1"));
    pages.push_back(send(port, "GET", query(state, std::string("&session_token=t&expires_at=") + kOauthFuture)));
    return pages;
  });
  auto reply = run(browser, options_for(29440));
  EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  auto pages = browser.pages();
  ASSERT_EQ(pages.size(), 7u);
  for (size_t i : {4u, 5u}) {
    EXPECT_EQ(pages[i].status, 405) << i;
    EXPECT_EQ(pages[i].body, "method not allowed") << i;
  }
  pages.erase(pages.begin() + 4, pages.begin() + 6);
  EXPECT_EQ(pages[0].status, 405);
  EXPECT_EQ(pages[0].body, "method not allowed");
  EXPECT_EQ(pages[1].status, 405);
  EXPECT_EQ(pages[2].status, 400);
  EXPECT_EQ(pages[2].body, "bad request");
  EXPECT_EQ(pages[3].status, 400);
  EXPECT_EQ(pages[4].status, 200);
  EXPECT_EQ(account_.session.token(), "t");
}

TEST_F(BrowserSignIn, AnOccupiedPortIsSkippedAndTheStateCarriesTheOneBound) {
  // Another program holds the first port of the range.
  int holder = hold_port(49200);
  if (holder < 0) GTEST_SKIP() << "port 49200 is in use on this machine";
  FakeBrowser browser([](const std::string& state) {
    return std::vector<Page>{
        send(port_of(state), "GET", query(state, std::string("&session_token=t&expires_at=") + kOauthFuture))};
  });
  SignInOptions defaults{.base_url = "https://api.example.test"};
  auto reply = run(browser, defaults);
  ::close(holder);
  EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  auto port = port_of(state_of(browser.opened().at(0)));
  EXPECT_GT(port, 49200);
  EXPECT_LE(port, 49300);
}

TEST_F(BrowserSignIn, ASecondSignInWhileOneWaitsTakesTheNextPortAndItsOwnState) {
  std::promise<void> second_opened;
  auto second_ready = second_opened.get_future().share();
  // The first browser comes back only after the second sign-in is waiting too.
  FakeBrowser first([second_ready](const std::string& state) {
    second_ready.wait();
    return std::vector<Page>{
        send(port_of(state), "GET", query(state, std::string("&session_token=first&expires_at=") + kOauthFuture))};
  });
  FakeBrowser second([&second_opened](const std::string& state) {
    second_opened.set_value();
    return std::vector<Page>{
        send(port_of(state), "GET", query(state, std::string("&session_token=second&expires_at=") + kOauthFuture))};
  });
  auto options = options_for(29490);
  options.blocking = rt_.blocking_executor();
  auto a = start(first, options);
  while (first.opened().empty()) std::this_thread::sleep_for(1ms);
  auto b = boost::asio::co_spawn(
      rt_.executor(), desktop_oauth_sign_in(*account_.manager, settings_, second, OAuthProvider::Google, options),
      boost::asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  auto state_a = state_of(first.opened().at(0)), state_b = state_of(second.opened().at(0));
  EXPECT_NE(port_of(state_a), port_of(state_b));
  EXPECT_NE(state_a.substr(0, 36), state_b.substr(0, 36));
  EXPECT_EQ(first.pages().at(0).status, 200);
  EXPECT_EQ(second.pages().at(0).status, 200);
}

TEST_F(BrowserSignIn, NoFreePortOpensNoBrowser) {
  std::vector<int> holders;
  for (uint16_t port = 29450; port < 29453; ++port) {
    holders.push_back(hold_port(port));
    ASSERT_GE(holders.back(), 0) << port;
  }
  FakeBrowser browser;
  EXPECT_EQ(run(browser, options_for(29450, 3)),
            "error oauth: no free port for callback listener (49200-49300 all bound)");
  EXPECT_TRUE(browser.opened().empty());
  for (int fd : holders) ::close(fd);
}

TEST_F(BrowserSignIn, ABrowserThatCannotBeOpenedEndsAtOnceAndFreesThePort) {
  FakeBrowser browser({}, "no handler for https");
  EXPECT_EQ(run(browser, options_for(29460, 1)), "error oauth: opener: no handler for https");
  // The same single port can be taken again at once.
  FakeBrowser again({}, "still none");
  EXPECT_EQ(run(again, options_for(29460, 1)), "error oauth: opener: still none");
}

// A port the system chose, kept bound (not listening) by this process for as long as the reservation lives. The
// system gives it to no other socket that asks for any port, outgoing connections included, and no other test
// names a port of the system's range, so another run of these tests beside this one cannot take it; a fixed port
// could be taken by that run between two binds. A listener of this process still binds and listens on it, as
// both allow the reuse of the address, and only a socket still listening on it keeps a listener from it.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The listener is ended by shutting its socket down, which the accept loop notices whether it already waits or
// has yet to start: a listener dropped at once after its bind ends and frees its port every time.
TEST(CallbackListener, ADropRightAfterTheBindEndsItsServerAndFreesThePort) {
  ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0) << "no port to reserve: " << std::strerror(errno);
  for (int i = 0; i < 200; ++i) {
    auto listener = detail::CallbackListener::bind(reserved.port());
    ASSERT_TRUE(listener) << "bind " << i << ": " << listener.error();
  }
  // The reservation does not hide a listener left listening: it keeps the next one from the port.
  auto kept = detail::CallbackListener::bind(reserved.port());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(detail::CallbackListener::bind(reserved.port())) << "a second listener shared the port";
}

// A connection the browser opened and left without a request (as browsers keep spare ones) holds the listener's
// server thread until its keep-alive time runs out. The sign-in ends without waiting for it: the runtime's only
// worker goes on while that connection is still open, and the threads are joined on the blocking pool (on a
// worker, the runtime's guard would stop the process).
TEST(BrowserSignInEnd, AnIdleBrowserConnectionHoldsNoWorkerOnceTheSignInEnds) {
  test::TempDir dir;
  settings::Settings settings(dir.path());
  Account account;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  int idle = -1;
  FakeBrowser browser([&idle](const std::string& state) {
    // Connected first, so accepted before the callback's connection.
    idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_of(state));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::vector<Page>{};
    return std::vector<Page>{
        send(port_of(state), "GET", query(state, std::string("&session_token=t&expires_at=") + kOauthFuture))};
  });
  SignInOptions options = options_for(29520);
  options.blocking = rt.blocking_executor();
  auto signed_in = boost::asio::co_spawn(
      rt.executor(), desktop_oauth_sign_in(*account.manager, settings, browser, OAuthProvider::Google, options),
      boost::asio::use_future);
  auto result = signed_in.get();
  ASSERT_TRUE(result) << result.error().text();
  auto ping = boost::asio::co_spawn(
      rt.executor(), []() -> boost::asio::awaitable<bool> { co_return true; }, boost::asio::use_future);
  EXPECT_TRUE(ping.get());
  ASSERT_EQ(browser.pages().size(), 1u);
  ASSERT_GE(idle, 0);
  char byte = 0;
  ssize_t got = ::recv(idle, &byte, 1, MSG_DONTWAIT);
  int err = errno;
  EXPECT_EQ(got, -1) << "the idle connection was closed before the worker was free again";
  EXPECT_EQ(err, EAGAIN);
  ::close(idle);
  rt.shutdown();
}

TEST_F(BrowserSignIn, NoCallbackWithinTheLimitTimesOutInVirtualTime) {
  auto clock = runtime::ManualClock::create();
  FakeBrowser browser;
  auto options = options_for(29470, 1);
  options.clock = clock;
  auto done = start(browser, options);
  ASSERT_TRUE(nuvek::test::eventually([&] { return clock->sleepers() == 1; })) << "the wait never parked";
  // A refused request on the way does not move the deadline.
  clock->advance(119s);
  EXPECT_EQ(send(29470, "POST", "/").status, 405);
  // The refusal is answered only after the first sleep was withdrawn, so one sleeper again means the wait has
  // parked its next one. Just short of the old deadline it must still be waiting; at it, it must end.
  ASSERT_TRUE(nuvek::test::eventually([&] { return clock->sleepers() == 1; })) << "the wait did not go on";
  clock->advance(999ms);
  EXPECT_EQ(clock->sleepers(), 1u) << "the wait ended before its deadline";
  EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
  clock->advance(1ms);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the deadline moved";
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "oauth: user cancelled / callback timeout");
  EXPECT_EQ(send(29470, "GET", "/").status, -1) << "the port is released";
}

TEST_F(BrowserSignIn, TheCommandsRunTheFlowAndNoSecretReachesTheLog) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Trace)},
                        &captured);
  // The capture goes with the test: a later test's log line must not reach this one's gone text.
  struct Restore {
    ~Restore() { log::install_for_test(log::Options{}); }
  } restore;
  auto browser = std::make_shared<FakeBrowser>([](const std::string& state) {
    return std::vector<Page>{
        send(port_of(state), "GET",
             query(state, std::string("&session_token=secret-tok-42&expires_at=") + kOauthFuture + "&provider=apple"))};
  });
  test::SignInShell shell(account_, options_for(29480), browser);
  EXPECT_EQ(shell.reply("auth_sign_in_apple"),
            R"(ok {"is_authenticated":true,"user":{"email":null,"provider":"apple","first_name":null,)"
            R"("last_name":null},"expires_at":"2099-01-02T03:04:05+00:00"})");
  EXPECT_NE(browser->opened().at(0).find("provider=apple&"), std::string::npos);
  EXPECT_EQ(captured.find("secret-tok-42"), std::string::npos) << captured;
}

}  // namespace
}  // namespace nuvek::auth
