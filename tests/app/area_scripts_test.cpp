// One script per area, run through nuvek-ipc as a process against local peers (area_script.hpp tells the form).
#include "area_script.hpp"
#include "http_test_server.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace nuvek::app {
namespace {

using platform::Json;
using areas::AreaScriptRun;
using areas::run_area_script;

// The maker's service on 127.0.0.1, answering by method and target ("POST /v1/me", "GET /v1/stats?period=week");
// every other request gets 404. Records every request.
class AreaServicePeer {
 public:
  struct Seen {
    std::string route;
    std::string authorization;
    Json body;
  };

  explicit AreaServicePeer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    server_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r); });
    server_.Post(".*", [this](const httplib::Request& q, httplib::Response& r) { answer(q, r); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("service peer: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~AreaServicePeer() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen(const std::string& route) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.route == route) out.push_back(s);
    return out;
  }

 private:
  void answer(const httplib::Request& q, httplib::Response& r) {
    const std::string route = q.method + " " + q.target;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({route, q.get_header_value("Authorization"), Json::parse(q.body, nullptr, false)});
    }
    auto it = answers_.find(route);
    if (it == answers_.end()) {
      r.status = 404;
      r.set_content("{}", "application/json");
      return;
    }
    r.status = 200;
    r.set_content(it->second, "application/json");
  }

  std::map<std::string, std::string> answers_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

constexpr const char* kAreaToken = "area-session-token-51f0";

const std::map<std::string, std::string>& area_service_answers() {
  static const std::map<std::string, std::string> answers = {
      {"POST /v1/auth/email/login",
       std::string(R"({"session_token":")") + kAreaToken + R"(","expires_at":"2099-01-01T00:00:00Z"})"},
      {"POST /v1/auth/email/resend-verification", "{}"},
      {"GET /v1/me", R"({"email":"ada@example.com","provider":"email","first_name":"Ada","last_name":""})"},
      {"GET /v1/stats?period=week",
       R"({"period":"week","total_words":1200,"avg_wpm":96,"best_wpm":131,"sessions":14,"streak":3,)"
       R"("chart":[{"date":"2026-12-14","words":700,"avg_wpm":90,"sessions":8},)"
       R"({"date":"2026-12-15","words":500,"avg_wpm":104,"sessions":6}]})"},
      {"GET /v1/stats/heatmap?months=3", R"({"days":[{"date":"2026-12-15","words":500,"sessions":6}]})"},
      {"POST /v1/snippets/events", R"({"applied":1,"last_event_id":41})"},
      {"POST /v1/dictionary/events", R"({"applied":1,"last_event_id":17})"},
  };
  return answers;
}

// A run folder of its own: nuvek-ipc's data folder, the XDG folders, no session bus (so no keyring: the session
// and the keys live in memory for the run), and the log on standard error.
class AreaScripts : public testing::Test {
 protected:
  AreaScriptRun base() const {
    AreaScriptRun run;
    run.args = {"--data-dir", data_dir().string()};
    run.env = {{"XDG_CONFIG_HOME", (dir_.path() / "xdg-config").string()},
               {"XDG_DATA_HOME", (dir_.path() / "xdg-data").string()},
               {"XDG_RUNTIME_DIR", (dir_.path() / "xdg-run").string()},
               {"NUVEK_LOG", "info"},
               {"NO_COLOR", "1"},
               {"NUVEK_API_BASE_URL", service_.base_url()}};
    return run;
  }
  std::filesystem::path data_dir() const { return dir_.path() / "d"; }

  nuvek::test::TempDir dir_;
  AreaServicePeer service_{area_service_answers()};
};

TEST_F(AreaScripts, Settings) { run_area_script("settings", base()); }

TEST_F(AreaScripts, StartAtLogin) {
  run_area_script("start-at-login", base());
  // The script turns it on, off and on again: the run's autostart folder holds the entry.
  std::ifstream entry(data_dir() / "autostart" / "nuvek.desktop");
  ASSERT_TRUE(entry.good());
  std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
}

TEST_F(AreaScripts, Hotkey) { run_area_script("hotkey", base()); }

TEST_F(AreaScripts, History) { run_area_script("history", base()); }

TEST_F(AreaScripts, Dictionary) { run_area_script("dictionary", base()); }

TEST_F(AreaScripts, Snippets) {
  run_area_script("snippets", base());
  // The signed-in user's changes reached the service with the session token.
  auto pushed = service_.seen("POST /v1/snippets/events");
  ASSERT_FALSE(pushed.empty());
  for (const auto& p : pushed) EXPECT_EQ(p.authorization, std::string("Bearer ") + kAreaToken);
}

TEST_F(AreaScripts, Workflows) { run_area_script("workflows", base()); }

TEST_F(AreaScripts, ToneStyles) { run_area_script("tone-styles", base()); }

TEST_F(AreaScripts, CustomEndpoints) {
  auto pki = stt::test_support::make_test_pki();
  const auto ca = dir_.path() / "ca.pem";
  std::ofstream(ca) << pki.ca_pem;
  stt::test_support::TestHttpServer endpoint(
      stt::test_support::HttpAnswer{.body = R"({"data":[{"id":"m-1"},{"id":"m-2"}]})"}, &pki);
  auto run = base();
  run.env["NUVEK_EXTRA_CA_FILE"] = ca.string();
  run.vars["endpoint"] = endpoint.base_url();
  run_area_script("custom-endpoints", run);
  auto seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models");
}

TEST_F(AreaScripts, Account) {
  run_area_script("account", base());
  auto login = service_.seen("POST /v1/auth/email/login");
  // The request without a password never left.
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body.value("email", ""), "ada@example.com");
}

TEST_F(AreaScripts, Statistics) {
  run_area_script("statistics", base());
  for (const auto& route : {"GET /v1/stats?period=week", "GET /v1/stats/heatmap?months=3"}) {
    auto seen = service_.seen(route);
    ASSERT_EQ(seen.size(), 1u) << route;
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kAreaToken);
  }
}

}  // namespace
}  // namespace nuvek::app
