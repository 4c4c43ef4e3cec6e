// nuvek-devhost driven over HTTP as a browser test drives it: its ready line, what it serves, and every refusal.
#include "platform/shell.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <thread>

namespace nuvek::app {
namespace {

using platform::Json;
using test::Process;
using test::TempDir;

// A running host together with what a page needs to talk to it. `process` is declared after `dir`,
// so it is destroyed first and the folder outlives the program that uses it.
struct DevhostFixtureRun {
  TempDir dir;
  std::unique_ptr<Process> process;
  int port = 0;
  std::string token;
  std::string origin;
  std::filesystem::path opened;

  // Returns only once the ready line has been read and checked, so every other method can rely on
  // `port`, `token` and `origin`. Anything unexpected throws, since no test could go on without
  // them.
  DevhostFixtureRun() {
    opened = dir.path() / "opened.txt";
    // Logging at debug level gives the test that looks for leaked secrets more output to search.
    process = std::make_unique<Process>(
        NUVEK_DEVHOST_BIN, std::vector<std::string>{"--data-dir", (dir.path() / "d").string()},
        std::map<std::string, std::optional<std::string>>{{"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                                                          {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                                                          {"XDG_RUNTIME_DIR", (dir.path() / "xdg-run").string()},
                                                          {"NUVEK_LOG", "debug"},
                                                          {"NO_COLOR", "1"},
                                                          {"NUVEK_RECORD_OPENER", opened.string()}},
        true);
    auto ready = process->wait_for_text(R"({"devhost":"ready")", test::kProcessWait);
    if (!ready) throw std::runtime_error("no ready line");
    auto j = Json::parse(*ready);
    static const std::regex url(R"(^http://127\.0\.0\.1:([0-9]+)/$)");
    static const std::regex token_form("^[0-9a-f]{32}$");
    std::smatch m;
    std::string u = j.at("url").get<std::string>();
    if (!std::regex_match(u, m, url)) throw std::runtime_error("bad url " + u);
    port = std::stoi(m[1]);
    token = j.at("token").get<std::string>();
    if (!std::regex_match(token, token_form)) throw std::runtime_error("bad token");
    // The three are `devhost`, `url` and `token`. A new member in the ready line has to be allowed
    // for here, or the whole suite fails to start.
    if (j.size() != 3) throw std::runtime_error("extra members in the ready line");
    origin = "http://127.0.0.1:" + std::to_string(port);
  }

  // The headers of a well-behaved page. Refusal cases leave out or change one of them, and the
  // ordering test adds its own to the copy.
  httplib::Headers good(std::string window = "main") const {
    return {{"X-Nuvek-Token", token}, {"Origin", origin}, {"X-Nuvek-Window", window}};
  }
  // Each call makes a client of its own, so several threads may post at once, as the ordering test
  // does. The read timeout is long because the host may hold a call back until an earlier one
  // arrives.
  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(120));
    return c.Post(path, headers, body, "application/json");
  }
  // A command's own failure comes back with status 200 and an `error` member, and is returned like
  // any reply. Only a lost connection or a refusal becomes the string `HTTP failure`, which equals
  // none of the expected objects and shows up in the failure text.
  Json call(const std::string& path, const std::string& body, std::string window = "main") const {
    auto r = post(path, body, good(window));
    if (!r || r->status != 200) return Json("HTTP failure");
    return Json::parse(r->body);
  }
  // Needs the token but neither origin nor window. The result is an array whose entries carry
  // `command`, `args` and `window`, in the order the calls reached the handler.
  Json calls() const {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/__test/calls", {{"X-Nuvek-Token", token}});
    if (!r || r->status != 200) return Json("HTTP failure");
    return Json::parse(r->body);
  }
  // Standard error comes first, then standard output, so the text is good for searching but does
  // not show the order in time between the two.
  std::string log() const {
    std::string all;
    for (const auto& l : process->stderr_lines()) all += l + "\n";
    for (const auto& l : process->stdout_lines()) all += l + "\n";
    return all;
  }
};

// All tests of the suite share one host, so its call log, overrides and opened addresses carry
// over from test to test. A test must clear what it sets and pick its own entries out of the log.
class Devhost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_ = new DevhostFixtureRun(); }
  static void TearDownTestSuite() {
    // Closing standard input asks the host to end by itself; status 0 then shows an orderly exit
    // after everything the suite did to it.
    run_->process->close_stdin();
    EXPECT_EQ(run_->process->wait_exit(test::kProcessWait), 0);
    delete run_;
    run_ = nullptr;
  }
  static DevhostFixtureRun* run_;
};
DevhostFixtureRun* Devhost::run_ = nullptr;

// One request and the status it must get. `what` appears only in failure messages.
struct DevhostRefusal {
  std::string what;
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string host;  // empty: the host's own
  int status;
};

// A missing or wrong token gives 401; a wrong origin, host, window or fetch site gives 403. The
// preflight case has both a foreign origin and no token and expects 401, so the token is judged
// first.
TEST_F(Devhost, RefusesEveryRequestThatBreaksARuleAndNothingReachesTheHandler) {
  auto& r = *run_;
  // Only the first digit changes, so the length and the alphabet stay right and nothing but the
  // value can give the token away as wrong.
  std::string wrong = r.token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::string own = "127.0.0.1:" + std::to_string(r.port);
  std::vector<DevhostRefusal> cases = {
      {"no token", "POST", "/ipc/greet", {{"Origin", r.origin}, {"X-Nuvek-Window", "main"}}, "", 401},
      {"wrong token",
       "POST",
       "/ipc/greet",
       {{"X-Nuvek-Token", wrong}, {"Origin", r.origin}, {"X-Nuvek-Window", "main"}},
       "",
       401},
      {"short token",
       "POST",
       "/ipc/greet",
       {{"X-Nuvek-Token", r.token.substr(0, 31)}, {"Origin", r.origin}, {"X-Nuvek-Window", "main"}},
       "",
       401},
      {"token in the address",
       "POST",
       "/ipc/greet?token=" + r.token,
       {{"Origin", r.origin}, {"X-Nuvek-Window", "main"}},
       "",
       401},
      {"two tokens",
       "POST",
       "/ipc/greet",
       {{"X-Nuvek-Token", r.token}, {"X-Nuvek-Token", wrong}, {"Origin", r.origin}, {"X-Nuvek-Window", "main"}},
       "",
       401},
      {"foreign origin",
       "POST",
       "/ipc/greet",
       {{"X-Nuvek-Token", r.token}, {"Origin", "http://evil.example"}, {"X-Nuvek-Window", "main"}},
       "",
       403},
      {"other port as origin",
       "POST",
       "/ipc/greet",
       {{"X-Nuvek-Token", r.token}, {"Origin", "http://127.0.0.1:1"}, {"X-Nuvek-Window", "main"}},
       "",
       403},
      {"no origin", "POST", "/ipc/greet", {{"X-Nuvek-Token", r.token}, {"X-Nuvek-Window", "main"}}, "", 403},
      {"wrong host", "POST", "/ipc/greet", r.good(), "evil.example", 403},
      {"localhost as host", "POST", "/ipc/greet", r.good(), "localhost:" + std::to_string(r.port), 403},
      {"cross-site fetch",
       "POST",
       "/ipc/greet",
       {{"X-Nuvek-Token", r.token}, {"Origin", r.origin}, {"X-Nuvek-Window", "main"}, {"Sec-Fetch-Site", "cross-site"}},
       "",
       403},
      {"unknown window", "POST", "/ipc/greet", r.good("settings"), "", 403},
      {"no window", "POST", "/ipc/greet", {{"X-Nuvek-Token", r.token}, {"Origin", r.origin}}, "", 403},
      {"shell without token",
       "POST",
       "/shell/app.version",
       {{"Origin", r.origin}, {"X-Nuvek-Window", "main"}},
       "",
       401},
      {"events without token", "GET", "/events", {}, "", 401},
      {"events from another site",
       "GET",
       "/events",
       {{"X-Nuvek-Token", r.token}, {"Sec-Fetch-Site", "cross-site"}},
       "",
       403},
      {"test controls without token", "POST", "/__test/emit", {{"Origin", r.origin}}, "", 401},
      {"call log without token", "GET", "/__test/calls", {}, "", 401},
      {"preflight", "OPTIONS", "/ipc/greet", {{"Origin", "http://evil.example"}}, "", 401},
  };
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", r.port);
    httplib::Headers headers = c.headers;
    // The client fills in `Host` itself only when the headers have none. Setting it each time lets
    // a case name another host while still connecting to 127.0.0.1.
    headers.emplace("Host", c.host.empty() ? own : c.host);
    // The body would be a valid `greet`, so a request that slipped through would leave an entry in
    // the call log read at the end.
    auto res = c.method == "POST"  ? client.Post(c.path, headers, R"({"name":"refused"})", "application/json")
               : c.method == "GET" ? client.Get(c.path, headers)
                                   : client.Options(c.path, headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // A refusal must not hand the token to a caller who did not have it.
    EXPECT_EQ(res->body.find(r.token), std::string::npos) << c.what;
  }
  // A body over the limit is refused before it is read.
  auto big = r.post("/ipc/greet", R"({"name":")" + std::string(1024 * 1024 + 1024, 'x') + R"("})", r.good());
  // The name alone is 1,049,600 letters, 1024 more than a mebibyte. The headers are good, so size
  // is the only ground for refusal.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // This holds only while no earlier test has sent a command to the shared host, so this test has
  // to stay ahead of the others in the suite.
  EXPECT_EQ(r.calls(), Json::array());
}

// Both window names must be accepted and get the same answers, hence the loop over the whole set.
TEST_F(Devhost, CommandsAndShellOperationsFromBothWindows) {
  auto& r = *run_;
  for (std::string w : {"main", "overlay"}) {
    EXPECT_EQ(r.call("/ipc/greet", R"({"name":"x"})", w),
              Json::parse(R"({"ok":{"message":"Hello, x, from Nuvek (native core)!"}})"));
    EXPECT_EQ(r.call("/ipc/no_such_command", "", w), Json::parse(R"({"error":"Command no_such_command not found"})"));
    EXPECT_TRUE(r.call("/shell/app.version", "", w)["ok"].is_string());
    EXPECT_TRUE(r.call("/shell/event.listen", R"({"event":"navigate"})", w)["ok"].is_number());
    EXPECT_TRUE(r.call("/shell/event.emit", R"({"event":"page-said","payload":1})", w).contains("ok"));
    // The host has no windows to move or show, so these must answer with an error text instead of
    // pretending to succeed.
    for (std::string op : {"window.show", "window.hide", "window.set_position", "window.set_focus"})
      EXPECT_TRUE(r.call("/shell/" + op, "", w)["error"].is_string()) << op;
    // A `file:` address is refused; the comparison of the opener's file below also proves that it
    // was not passed on.
    EXPECT_TRUE(r.call("/shell/opener.open_url", R"({"url":"file:///etc/passwd"})", w)["error"].is_string());
    // The window's name ends the address, so the recorded lines show whose call each one was.
    EXPECT_EQ(r.call("/shell/opener.open_url", R"({"url":"https://example.com/)" + w + "\"}", w),
              Json::parse(R"({"ok":null})"));
  }
  std::ifstream in(r.opened);
  std::stringstream opened;
  opened << in.rdbuf();
  // The whole file is compared, so an extra, missing or reordered address fails too.
  EXPECT_EQ(opened.str(), "https://example.com/main\nhttps://example.com/overlay\n");
}

// The body as the page sends it, of any kind, reaches the command, which decides: one without arguments runs, one
// with a required argument answers its missing key; only a body that is not JSON is refused here.
TEST_F(Devhost, ArgumentsOfAnyKindReachTheCommand) {
  auto& r = *run_;
  for (std::string body : {R"([1,"two"])", "null", R"("text")", "5", "false"}) {
    // `engine_state` takes no arguments, so an array, null, a string, a number and a boolean must
    // all leave it running.
    EXPECT_EQ(r.call("/ipc/engine_state", body), Json::parse(R"({"ok":"idle"})")) << body;
    // None of these bodies is an object that could hold the key, and each gets the same answer as
    // a missing key, not an error about its type.
    EXPECT_EQ(r.call("/ipc/theme_set", body)["error"],
              "invalid args `value` for command `theme_set`: command theme_set missing required key value")
        << body;
  }
  EXPECT_EQ(r.call("/ipc/engine_state", "{oops"), Json::parse(R"({"error":"the body is not JSON"})"));
}

TEST_F(Devhost, TheCallLogRedactsSecretsAndNothingSecretIsLogged) {
  auto& r = *run_;
  // The reply does not matter here; the call is made only to put a key into the host's hands.
  r.call("/ipc/byok_set", R"({"provider":"OpenAI","key":"sk-devhost-secret"})");
  auto log = r.calls();
  ASSERT_TRUE(log.is_array());
  // Without this flag the loop would pass on a log that has no `byok_set` entry at all.
  bool found = false;
  for (const auto& c : log)
    if (c["command"] == "byok_set") {
      found = true;
      EXPECT_EQ(c["args"]["key"], "[redacted]");
      EXPECT_EQ(c["args"]["provider"], "OpenAI");
      EXPECT_EQ(c["window"], "main");
    }
  EXPECT_TRUE(found) << log.dump();
  EXPECT_EQ(log.dump().find("sk-devhost-secret"), std::string::npos);
  EXPECT_EQ(r.log().find("sk-devhost-secret"), std::string::npos);
  // The token appears once: in the ready line.
  auto all = r.log();
  // The first find must succeed, which proves the output was captured; searching again from one
  // character further on must then find nothing.
  auto first = all.find(r.token);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(all.find(r.token, first + 1), std::string::npos);
}

TEST_F(Devhost, OverridesReplaceTheNextReplyOrEveryOneUntilCleared) {
  auto& r = *run_;
  const Json real = Json::parse(R"({"ok":{"message":"Hello, o, from Nuvek (native core)!"}})");
  // Without `keep` the override is used up by one call: the next `greet` fails with `boom` and the
  // one after it gets the real answer.
  EXPECT_EQ(r.call("/__test/override", R"({"command":"greet","error":"boom"})"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(r.call("/ipc/greet", R"({"name":"o"})"), Json::parse(R"({"error":"boom"})"));
  EXPECT_EQ(r.call("/ipc/greet", R"({"name":"o"})"), real);
  r.call("/__test/override", R"({"command":"greet","ok":{"message":"fixed"},"keep":true})");
  EXPECT_EQ(r.call("/ipc/greet", R"({"name":"o"})"), Json::parse(R"({"ok":{"message":"fixed"}})"));
  // Overrides go by command and not by window, so one set through the main window also answers the
  // overlay.
  EXPECT_EQ(r.call("/ipc/greet", R"({"name":"o"})", "overlay"), Json::parse(R"({"ok":{"message":"fixed"}})"));
  // A kept override would otherwise go on answering `greet` for later tests on the shared host.
  r.call("/__test/override", R"({"command":"greet","clear":true})");
  EXPECT_EQ(r.call("/ipc/greet", R"({"name":"o"})"), real);
}

TEST_F(Devhost, APagesCallsReachTheHandlerInItsOrder) {
  auto& r = *run_;
  // `X-Nuvek-Page` names the page whose calls are put in order, and `X-Nuvek-Seq` is the call's
  // place in it, counted from 0.
  auto headers = [&](int seq) {
    auto h = r.good();
    h.emplace("X-Nuvek-Page", "page-order");
    h.emplace("X-Nuvek-Seq", std::to_string(seq));
    return h;
  };
  // The second call arrives first and waits for the first.
  std::thread second([&] { r.post("/ipc/greet", R"({"name":"second"})", headers(1)); });
  // Sent while the other thread's call may still be held back. Whichever of the two arrives first,
  // the log must come out the same.
  auto first = r.post("/ipc/greet", R"({"name":"first"})", headers(0));
  second.join();
  ASSERT_TRUE(first);
  // Other tests also log `greet` calls, with names such as `x` and `o`; only this test's two names
  // are kept.
  std::vector<std::string> names;
  for (const auto& c : r.calls())
    if (c["command"] == "greet" && c["args"].contains("name") &&
        (c["args"]["name"] == "first" || c["args"]["name"] == "second"))
      names.push_back(c["args"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  // A number used twice is refused.
  auto repeat = r.post("/ipc/greet", R"({"name":"again"})", headers(1));
  ASSERT_TRUE(repeat);
  // Number 1 was already used by `second`, so a replayed call gets a conflict instead of running
  // again.
  EXPECT_EQ(repeat->status, 409);
}

// A second thread keeps the stream open and gathers its raw text, while this one causes events in
// three ways (test control, page and tray) and searches that text for each.
TEST_F(Devhost, EventsStreamEveryApplicationEvent) {
  auto& r = *run_;
  std::mutex m;
  std::string seen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", r.port);
    // The stream may stay silent between events, so its limit is longer than that of an ordinary
    // call.
    c.set_read_timeout(std::chrono::seconds(180));
    c.Get("/events", {{"X-Nuvek-Token", r.token}}, [&](const char* data, size_t n) {
      std::lock_guard lock(m);
      seen.append(data, n);
      // Returning false ends the request, and with it the thread; the flag is looked at only when
      // data arrives.
      return !done.load();
    });
  });
  auto has = [&](const std::string& text) {
    std::lock_guard lock(m);
    return seen.find(text) != std::string::npos;
  };
  // Events sent before the stream is open could be missed, so nothing is emitted until its opening
  // line has been seen.
  ASSERT_TRUE(test::eventually([&] { return has(": open"); }, test::kProcessWait));
  r.call("/__test/emit", R"({"event":"engine-state-event","payload":{"state":"recording","message":null}})");
  r.call("/shell/event.emit", R"({"event":"page-emitted","payload":"p"})", "overlay");
  // The event this causes is not the item's own name: choosing `check-updates` in the tray sends
  // the pages to `/settings`.
  EXPECT_EQ(r.call("/__test/tray", R"({"id":"check-updates"})"), Json::parse(R"({"ok":null})"));
  EXPECT_TRUE(test::eventually(
      [&] { return has(R"(data: {"event":"engine-state-event","payload":{"state":"recording","message":null}})"); },
      test::kProcessWait));
  EXPECT_TRUE(
      test::eventually([&] { return has(R"(data: {"event":"page-emitted","payload":"p"})"); }, test::kProcessWait));
  EXPECT_TRUE(
      test::eventually([&] { return has(R"(data: {"event":"navigate","payload":"/settings"})"); }, test::kProcessWait));
  EXPECT_TRUE(r.call("/__test/tray", R"({"id":"no-such-item"})")["error"].is_string());
  done = true;
  // One more event lets the reader see that it should stop.
  r.call("/__test/emit", R"({"event":"wake","payload":null})");
  // The thread uses `m`, `seen` and `done` by reference, so it must have ended before they go out
  // of scope.
  reader.join();
}

// The lambda makes the checks common to both pages and returns policy and body, so the rest can
// compare one response with another.
TEST_F(Devhost, ServesBothPagesWithThePolicyAndFreshNonces) {
  auto& r = *run_;
  httplib::Client c("127.0.0.1", r.port);
  auto get = [&](const std::string& path) {
    auto res = c.Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return std::pair<std::string, std::string>{};
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/html", 0), 0u) << path;
    // No marker that starts with `__NUVEK_` may be left in a page as it is served.
    EXPECT_EQ(res->body.find("__NUVEK_"), std::string::npos) << path;
    return std::pair{res->get_header_value("Content-Security-Policy"), res->body};
  };
  // The dashboard, also under its router's paths, with the packaged policy.
  auto [dashboard_policy, dashboard] = get("/");
  EXPECT_NE(dashboard_policy.find("default-src 'self'"), std::string::npos) << dashboard_policy;
  // The router's path must return the very same page as the root, so the dashboard's body may hold
  // nothing that changes with each response.
  EXPECT_EQ(get("/settings").second, dashboard);
  // The overlay's style element carries a nonce that is new with every response and named in the policy.
  auto [first_policy, first] = get("/overlay.html");
  auto [second_policy, second] = get("/overlay.html");
  EXPECT_NE(first_policy.find("'nonce-"), std::string::npos) << first_policy;
  // Policy and body must both change between two requests: a nonce that was new in only one of
  // them would no longer match the other.
  EXPECT_NE(first_policy, second_policy);
  EXPECT_NE(first, second);
  EXPECT_NE(first, dashboard);
  // A page asked for under another name is not served (DNS rebinding).
  auto rebound = c.Get("/", {{"Host", "rebind.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

// Runs a host of its own, since the signal would end the one the suite shares. It covers the other
// way to stop, next to the closed standard input used at the suite's end.
TEST(DevhostProcess, ExitsZeroOnSigterm) {
  DevhostFixtureRun r;
  r.process->signal(SIGTERM);
  EXPECT_EQ(r.process->wait_exit(test::kProcessWait), 0);
}

}  // namespace
}  // namespace nuvek::app
