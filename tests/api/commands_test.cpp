// me_fetch, stats_fetch and stats_fetch_heatmap as the page calls them: through the dispatcher, with the profile
// and statistics services registered over a client of the stand-in service.
#include "fixture.hpp"
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace nuvek::api {
namespace {

using ipc::CommandResult;
using test::Account;
using test::Answer;
using test::ServiceTestServer;

// A test signs the account in, calls start() once with the scripted answers, then checks reply()
// and targets(). account_ is declared first, so it is destroyed after the shell whose client uses
// its token.
class AccountCommands : public ::testing::Test {
 protected:
  void start(std::vector<Answer> script) {
    // Each step needs the one before: the server gives the address, the client takes it together
    // with the runtime, and the shell registers both services over that one client.
    server_ = std::make_unique<ServiceTestServer>(std::move(script));
    auto rt = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    auto client = test::client_for(server_->base_url(), account_, *rt);
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), rt,
        [client](const platform::AppHandle& app) {
          app.manage(std::make_shared<MeApi>(MeApi{client}));
          app.manage(std::make_shared<StatsApi>(StatsApi{client}));
        });
  }
  void TearDown() override {
    // The shell goes first because its services hold a client that points at the server.
    shell_.reset();
    server_.reset();
  }
  // Both outcomes become one string. An error is dumped as JSON too, so a plain text keeps its
  // quotes: error "no auth session".
  std::string reply(std::string command, ipc::Json args = ipc::Json::object()) {
    CommandResult r = shell_->call(std::move(command), std::move(args));
    return r ? "ok " + r->dump() : "error " + r.error().dump();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  Account account_;
  std::unique_ptr<ServiceTestServer> server_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
};

TEST_F(AccountCommands, MeFetchAnswersTheProfileWithAbsentNamesAsNull) {
  account_.sign_in("tok-me");
  start({{200, R"({"email":"ada@example.com","provider":"google","first_name":"","extra":1})"}});
  // An empty first_name and a missing last_name both come out as null, and the unknown key "extra"
  // is dropped.
  EXPECT_EQ(reply("me_fetch"),
            R"(ok {"email":"ada@example.com","provider":"google","first_name":null,"last_name":null})");
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/me"});
  EXPECT_EQ(server_->requests()[0].header("authorization"), "Bearer tok-me");
}

TEST_F(AccountCommands, StatsCommandsSendTheirArgumentsAsGiven) {
  account_.sign_in();
  // The answers are used up one per request, so they must stand in the order of the calls below.
  start({{200, R"({"period":"week","total_words":10,"avg_wpm":41,"best_wpm":50,"sessions":2,"streak":1,)"
               R"("chart":[{"date":"2026-12-15","words":10,"avg_wpm":41,"sessions":2}]})"},
         {200, R"({"period":"","total_words":0,"avg_wpm":0,"best_wpm":0,"sessions":0,"streak":0,"chart":[]})"},
         {200, R"({"days":[{"date":"2026-12-15","words":10,"sessions":2}]})"},
         {200, R"({"days":[]})"}});
  // The chart entry in the answer has no hour; the reply fills in an empty string.
  EXPECT_EQ(reply("stats_fetch", {{"period", "week"}}),
            R"(ok {"period":"week","total_words":10,"avg_wpm":41,"best_wpm":50,"sessions":2,"streak":1,)"
            R"("chart":[{"date":"2026-12-15","hour":"","words":10,"avg_wpm":41,"sessions":2}]})");
  EXPECT_EQ(reply("stats_fetch", {{"period", ""}}),
            R"(ok {"period":"","total_words":0,"avg_wpm":0,"best_wpm":0,"sessions":0,"streak":0,"chart":[]})");
  // The range is left to the service: -3 and 0 are sent as they are, like the empty period above.
  EXPECT_EQ(reply("stats_fetch_heatmap", {{"months", -3}}),
            R"(ok {"days":[{"date":"2026-12-15","words":10,"sessions":2}]})");
  EXPECT_EQ(reply("stats_fetch_heatmap", {{"months", 0}}), R"(ok {"days":[]})");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/stats?period=week", "GET /v1/stats?period=",
                                                 "GET /v1/stats/heatmap?months=-3", "GET /v1/stats/heatmap?months=0"}));
}

TEST_F(AccountCommands, StatsPeriodReachesTheServiceAsOneParameterWhateverItHolds) {
  account_.sign_in();
  start({{200, R"({"period":"x","total_words":0,"avg_wpm":0,"best_wpm":0,"sessions":0,"streak":0,"chart":[]})"}});
  // Reserved characters are escaped, a space becomes %20 and not "+", and other text is escaped
  // byte by byte in UTF-8, so the first letter of the Cyrillic row becomes %D1%82.
  const std::pair<std::string, std::string> cases[] = {
      {"day&x=y", "/v1/stats?period=day%26x%3Dy"},
      {"week#frag", "/v1/stats?period=week%23frag"},
      {"a b+c/d?e%f", "/v1/stats?period=a%20b%2Bc%2Fd%3Fe%25f"},
      {"тиждень", "/v1/stats?period=%D1%82%D0%B8%D0%B6%D0%B4%D0%B5%D0%BD%D1%8C"},
      {"month", "/v1/stats?period=month"},
  };
  for (const auto& [period, target] : cases) {
    EXPECT_EQ(reply("stats_fetch", {{"period", period}}).substr(0, 3), "ok ") << period;
    auto seen = server_->requests().back();
    EXPECT_EQ(seen.target, target) << period;
    // Comparing the decoded query proves that "&" did not split the value: there is one pair, and
    // it holds the period as the page gave it.
    EXPECT_EQ(seen.query, (std::vector<std::pair<std::string, std::string>>{{"period", period}})) << period;
  }
}

TEST_F(AccountCommands, FailuresAnswerTheServiceErrorTextUnprefixed) {
  account_.sign_in();
  start({{503, "down for maintenance", "text/plain"},
         {200, R"({"period":"week","total_words":1,"avg_wpm":41.5,"best_wpm":1,"sessions":1,"streak":1,"chart":[]})"},
         {200, R"({"days":[{"date":"2026-12-15","words":1}]})"},
         {401, ""}});
  EXPECT_EQ(reply("me_fetch"), R"(error "status 503: down for maintenance")");
  EXPECT_EQ(reply("stats_fetch", {{"period", "week"}}),
            R"(error "decode: invalid type: floating point `41.5`, expected i32 at avg_wpm")");
  EXPECT_EQ(reply("stats_fetch_heatmap", {{"months", 12}}), R"(error "decode: missing field `sessions` at days[0]")");
  // The raw string needs the delimiter j because its text contains a parenthesis followed by a
  // quote, which would end a plain raw literal.
  EXPECT_EQ(reply("stats_fetch", {{"period", "month"}}), R"j(error "unauthorized (401)")j");
  EXPECT_FALSE(account_.session.signed_in()) << "a 401 signs the user out";
  // Signed out now: nothing more reaches the service.
  for (auto [command, args] :
       {std::pair{"me_fetch", ipc::Json::object()}, std::pair{"stats_fetch", ipc::Json{{"period", "week"}}},
        std::pair{"stats_fetch_heatmap", ipc::Json{{"months", 12}}}}) {
    EXPECT_EQ(reply(command, args), R"(error "no auth session")") << command;
  }
  // Four scripted answers, four requests: the three commands after the sign-out stopped before the
  // network.
  EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(AccountCommands, MalformedArgumentsAreRefusedBeforeAnyRequest) {
  account_.sign_in();
  start({{200, "{}"}});
  // Covers missing, wrongly typed and out-of-range arguments. 4294967296 is 2^32, which would wrap
  // to 0 if cut to 32 bits, so it has to be refused rather than sent as months=0.
  for (auto [command, args] :
       {std::pair{"stats_fetch", ipc::Json::object()}, std::pair{"stats_fetch", ipc::Json{{"period", 7}}},
        std::pair{"stats_fetch_heatmap", ipc::Json{{"months", "12"}}},
        std::pair{"stats_fetch_heatmap", ipc::Json{{"months", 4294967296}}}}) {
    auto r = reply(command, args);
    EXPECT_TRUE(r.starts_with("error ")) << command << " " << args.dump() << ": " << r;
  }
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace nuvek::api
