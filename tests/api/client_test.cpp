// The service client: how each outcome of a request maps to an error, what a request looks like on the wire,
// and what a refused token does to the session.
#include "fixture.hpp"
#include "stt/http_test_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace nuvek::api {
namespace {

using test::Account;
using test::Answer;
using test::ServiceTestServer;

// The three ways to call the client. kForms repeats them so that a test can run one expectation
// through each form, so a form added here belongs there too.
enum class Form { Get, Post, PostNoReply };
constexpr Form kForms[] = {Form::Get, Form::Post, Form::PostNoReply};

const char* name(Form f) {
  switch (f) {
    case Form::Get: return "GET";
    case Form::Post: return "POST";
    case Form::PostNoReply: return "POST without reply";
  }
  return "?";
}

// The result of one call in any form; the form without reply gives null on success.
std::expected<Json, ApiError> call(runtime::Runtime& rt, const ApiClient& client, Form form,
                                   std::string path = "/v1/probe", Json body = Json{{"k", "v"}}) {
  switch (form) {
    case Form::Get: return rt.block_on(client.get_json(std::move(path)));
    case Form::Post: return rt.block_on(client.post_json(std::move(path), std::move(body)));
    case Form::PostNoReply: {
      // This form has no value on success, so null stands in for it and outcome() prints "ok
      // null"; an error passes through unchanged.
      auto r = rt.block_on(client.post_json_no_reply(std::move(path), std::move(body)));
      if (!r) return std::unexpected(r.error());
      return Json(nullptr);
    }
  }
  return std::unexpected(ApiError::no_auth_session());
}

// Flattens value or error into one line, so that a table can hold expected results as text and a
// failed comparison prints both sides: a 500 with "oops" becomes "status 500: oops".
std::string outcome(const std::expected<Json, ApiError>& r) { return r ? "ok " + r->dump() : r.error().display(); }

class ApiClientTest : public ::testing::Test {
 protected:
  // A fixture member, so that the runtime outlives the clients that the tests build on its
  // blocking executor.
  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(ApiClientTest, EachReplyMapsToTheOutcomeOfItsForm) {
  struct Case {
    Answer answer;
    std::string get, post_no_reply;  // the JSON POST answers like the GET
  };
  // The 503 row holds bytes that are not UTF-8: \xff and \xfe each become one U+FFFD, and the
  // unfinished sequence \xe2\x82 becomes a single one. The long row leaves out 1048576 - 1024 =
  // 1047552 bytes. In "not json" the parser takes "n" as the start of null and stops at the second
  // byte.
  const std::vector<Case> cases = {
      {{200, R"({"ok":true,"n":[1,2]})"}, R"(ok {"ok":true,"n":[1,2]})", "ok null"},
      {{201, R"({"id":7})"}, R"(ok {"id":7})", "ok null"},
      {{500, "oops", "text/plain"}, "status 500: oops", "status 500: oops"},
      {{404, "", "text/plain"}, "status 404: ", "status 404: "},
      {{503, "bad \xff\xfe bytes \xe2\x82", "text/plain"},
       "status 503: bad \uFFFD\uFFFD bytes \uFFFD",
       "status 503: bad \uFFFD\uFFFD bytes \uFFFD"},
      {{302, "moved", "text/plain"}, "status 302: moved", "status 302: moved"},
      // A long body is quoted up to the bound of a peer's text, with what was left out counted.
      {{500, std::string(1 << 20, 'x'), "text/plain"},
       "status 500: " + std::string(1024, 'x') + " \u2026 [1047552 more bytes]",
       "status 500: " + std::string(1024, 'x') + " \u2026 [1047552 more bytes]"},
      // Success with a body that is not the JSON asked for: only the form without reply does not care.
      {{204, ""}, "decode: empty body, expected JSON", "ok null"},
      {{200, "not json", "text/plain"}, "decode: not valid JSON (at byte 2)", "ok null"},
      {{200, R"({"a":1,"b":{"c":1,"c":2}})"}, "decode: duplicate field `c`", "ok null"},
  };
  for (const auto& c : cases) {
    // The one scripted answer serves all three calls. A new server and account per row keep
    // request count and session from leaking into the next row.
    ServiceTestServer server({c.answer});
    Account account;
    account.sign_in();
    auto client = test::client_for(server.base_url(), account, rt_);
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(name(form)) + " answered " + std::to_string(c.answer.status) + " " + c.answer.body);
      EXPECT_EQ(outcome(call(rt_, client, form)), form == Form::PostNoReply ? c.post_no_reply : c.get);
      EXPECT_TRUE(account.session.signed_in()) << "only a 401 touches the session";
    }
    // One request per form: the 5xx answers are not retried, and the 302 is reported, not
    // followed.
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

TEST_F(ApiClientTest, StatusErrorCarriesCodeAndBody) {
  ServiceTestServer server({{500, "oops", "text/plain"}});
  Account account;
  account.sign_in();
  auto r = call(rt_, test::client_for(server.base_url(), account, rt_), Form::Get);
  ASSERT_FALSE(r);
  // Compares the error as a value, so code and body are checked as separate parts and not only
  // through the joined text.
  EXPECT_EQ(r.error(), ApiError::status(500, "oops"));
}

TEST_F(ApiClientTest, UnauthorizedSignsOutInEveryForm) {
  for (Form form : kForms) {
    SCOPED_TRACE(name(form));
    ServiceTestServer server({{401, "token revoked", "text/plain"}});
    Account account;
    account.sign_in();
    auto client = test::client_for(server.base_url(), account, rt_);
    EXPECT_EQ(outcome(call(rt_, client, form)), "unauthorized (401)");
    EXPECT_FALSE(account.session.token()) << "the auth-lost handler has emptied the session";
    // The next call has no token to send.
    EXPECT_EQ(outcome(call(rt_, client, form)), "no auth session");
    // The count stays at one, so the second outcome was decided before anything was sent.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The request leaves with the first session's token, and the user signs in again before the refusal arrives.
class SignInWhileInFlight final : public auth::TokenSource {
 public:
  explicit SignInWhileInFlight(Account& account) : account_(account) {}
  std::optional<std::string> token() const override {
    // The order matters: the current token is copied before sign_in replaces it, so the request
    // carries tok-1 while the session already holds tok-2. The other way round, the refusal would
    // concern the current token and the late case would not arise.
    auto sent = account_.tokens->token();
    account_.sign_in("tok-2");
    return sent;
  }
  bool is_valid() const override { return account_.tokens->is_valid(); }
  // Passes on the token that was refused, so the account's source hears of tok-1 although tok-2 is
  // current.
  void on_unauthorized(std::string_view refused) const override { account_.tokens->on_unauthorized(refused); }

 private:
  // Held by reference, so the account must outlive the client built on this source.
  Account& account_;
};

TEST_F(ApiClientTest, ALateRefusalOfAnEarlierTokenLeavesTheNewSessionSignedIn) {
  ServiceTestServer server({{401, "token revoked", "text/plain"}});
  Account account;
  account.sign_in("tok-1");
  ApiClient client(std::make_shared<SignInWhileInFlight>(account),
                   ApiClientOptions{.base_url = server.base_url(), .blocking = rt_.blocking_executor()});
  EXPECT_EQ(outcome(call(rt_, client, Form::Get)), "unauthorized (401)");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(account.session.token(), "tok-2");
}

TEST_F(ApiClientTest, ExpiredSessionStillSendsItsTokenAndTheServicesRefusalClearsIt) {
  ServiceTestServer server({{401, ""}});
  Account account;
  // A lifetime of minus 60 seconds puts the expiry in the past; the assertion below confirms that
  // the session counts as expired before the call is tried.
  account.sign_in("stale-token", -std::chrono::seconds(60));
  ASSERT_FALSE(account.tokens->is_valid());
  auto client = test::client_for(server.base_url(), account, rt_);

  EXPECT_EQ(outcome(call(rt_, client, Form::Get, "/v1/me")), "unauthorized (401)");
  ASSERT_EQ(server.requests().size(), 1u);
  // Local expiry does not stop the call: the token goes out, and it is the 401 that empties the
  // session, so the second call ends without a request.
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer stale-token");
  EXPECT_EQ(outcome(call(rt_, client, Form::Get, "/v1/me")), "no auth session");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ApiClientTest, SignedOutSendsNothing) {
  ServiceTestServer server;
  Account account;  // never signed in
  auto client = test::client_for(server.base_url(), account, rt_);
  for (Form form : kForms) EXPECT_EQ(outcome(call(rt_, client, form)), "no auth session") << name(form);
  EXPECT_TRUE(server.requests().empty());

  // A client without any token source behaves the same.
  ApiClient bare(nullptr, ApiClientOptions{.base_url = server.base_url(), .blocking = rt_.blocking_executor()});
  EXPECT_EQ(outcome(call(rt_, bare, Form::Get)), "no auth session");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiClientTest, RequestsCarryTheTokenTheUserAgentAndTheJsonBody) {
  ServiceTestServer server({{200, "{}"}});
  Account account;
  account.sign_in("tok-42");
  auto client = test::client_for(server.base_url(), account, rt_);

  ASSERT_TRUE(call(rt_, client, Form::Get, "/v1/stats?period=week"));
  ASSERT_TRUE(call(rt_, client, Form::Post, "/v1/format", Json{{"text", "héllo"}, {"n", 1}}));
  ASSERT_TRUE(call(rt_, client, Form::PostNoReply, "/v1/stats/sessions", Json{{"sessions", Json::array()}}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/stats?period=week");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/format");
  EXPECT_EQ(seen[1].body, R"({"text":"héllo","n":1})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[2].target, "/v1/stats/sessions");
  EXPECT_EQ(seen[2].body, R"({"sessions":[]})");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer tok-42") << r.target;
    EXPECT_EQ(r.header("user-agent"), "nuvek-desktop/3.0.0-dev.0") << r.target;
  }
}

TEST_F(ApiClientTest, TransportFailuresAreHttpErrorsAndLeaveTheSessionAlone) {
  Account account;
  account.sign_in();

  // The server lives only inside the block below. Its address is kept, leaving a port where
  // nothing listens, so the connection itself fails.
  std::string closed_url;
  {
    ServiceTestServer gone;
    closed_url = gone.base_url();
  }
  auto refused = call(rt_, test::client_for(closed_url, account, rt_), Form::Get);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::Http);
  EXPECT_TRUE(refused.error().display().starts_with("http: ")) << refused.error().display();

  // A service that takes the request and never answers: the client's whole-request limit ends the call.
  ServiceTestServer silent({Answer{.hold = true}});
  // The limit of 300 ms keeps the test short. Even the form that ignores the reply body has to
  // wait for a status, so it runs into the limit too.
  auto stalled =
      call(rt_, test::client_for(silent.base_url(), account, rt_, std::chrono::milliseconds(300)), Form::PostNoReply);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ApiError::Kind::Http) << stalled.error().display();
  EXPECT_TRUE(account.session.signed_in());
}

TEST_F(ApiClientTest, TheTokenTravelsOnlyOverTlsOrToThisMachine) {
  Account account;
  account.sign_in("secret-token");
  struct Case {
    std::string base_url;
    bool refused;
  };
  // Plain HTTP is accepted for loopback hosts only. The scheme is matched whatever its case, and
  // text before "@" is not the host, so the third row merely looks local.
  const std::vector<Case> cases = {
      {"http://service.example", true},
      {"HTTP://service.example:8080", true},
      {"http://127.0.0.1:9@service.example", true},  // userinfo: the host is service.example
      {"ftp://service.example", true},
      {"https://127.0.0.1:9", false},  // allowed, then fails to connect
      {"http://localhost:9", false},
      {"http://[::1]:9", false},
  };
  for (const auto& c : cases) {
    auto r = call(rt_, test::client_for(c.base_url, account, rt_), Form::Get);
    // No row succeeds, so failure alone proves nothing; the start of the message separates a
    // refusal to send from a connection that was tried and failed.
    ASSERT_FALSE(r) << c.base_url;
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Http) << c.base_url;
    EXPECT_EQ(r.error().display().starts_with("http: refusing to send the session token to "), c.refused)
        << c.base_url << ": " << r.error().display();
    // The error text must not quote the token, whichever way the call failed.
    EXPECT_EQ(r.error().display().find("secret-token"), std::string::npos);
  }
}

TEST_F(ApiClientTest, OverTlsTheServiceIsVerifiedAgainstTheAuthoritiesGiven) {
  auto pki = stt::test_support::make_test_pki();
  stt::test_support::TestHttpServer server({.status = 200, .body = R"({"text":"ok"})"}, &pki);
  // The process id keeps test processes that run at the same time from sharing the file.
  const auto ca_file = std::filesystem::temp_directory_path() / ("nuvek-api-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // client opens it.
  std::ofstream(ca_file) << pki.ca_pem;
  Account account;
  account.sign_in("tls-token");

  ApiClientOptions trusted{.base_url = server.base_url(), .blocking = rt_.blocking_executor()};
  trusted.http.ca_file = ca_file.string();
  EXPECT_EQ(outcome(call(rt_, ApiClient(account.tokens, trusted), Form::Post, "/v1/format")), R"(ok {"text":"ok"})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tls-token");

  // Without the test authority the certificate is refused and the token never leaves.
  auto untrusted = call(rt_, test::client_for(server.base_url(), account, rt_), Form::Post, "/v1/format");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ApiError::Kind::Http) << untrusted.error().display();
  // Still the one request of the trusted client: the handshake failed before any header was sent.
  EXPECT_EQ(server.requests().size(), 1u);
  std::filesystem::remove(ca_file);
}

TEST_F(ApiClientTest, ABodyThatBreaksOffIsNoBody) {
  Account account;
  account.sign_in();
  using stt::test_support::TestHttpServer;
  {
    // The status arrives, the body does not. The JSON form needs the body and reports a decode
    // error, while the form without reply already has its answer in the 200.
    TestHttpServer server({.status = 200, .body = R"({"text":"ok"})", .cut_body = true});
    auto client = test::client_for(server.base_url(), account, rt_);
    auto post = outcome(call(rt_, client, Form::Post));
    EXPECT_TRUE(post.starts_with("decode: reading the body: ")) << post;
    EXPECT_EQ(outcome(call(rt_, client, Form::PostNoReply)), "ok null");
  }
  {
    TestHttpServer server({.status = 500, .body = "partial", .cut_body = true});
    auto client = test::client_for(server.base_url(), account, rt_);
    // The status wins over the broken body: whatever arrived of "partial" is dropped, and the text
    // after the colon stays empty.
    EXPECT_EQ(outcome(call(rt_, client, Form::Post)), "status 500: ");
    EXPECT_EQ(outcome(call(rt_, client, Form::PostNoReply)), "status 500: ");
  }
  EXPECT_TRUE(account.session.signed_in());
}

TEST(ApiErrorText, EachVariantDisplaysItsOwnText) {
  EXPECT_EQ(ApiError::http("Couldn't connect to server").display(), "http: Couldn't connect to server");
  EXPECT_EQ(ApiError::no_auth_session().display(), "no auth session");
  EXPECT_EQ(ApiError::unauthorized().display(), "unauthorized (401)");
  EXPECT_EQ(ApiError::status(503, "busy").display(), "status 503: busy");
  EXPECT_EQ(ApiError::decode("missing field `streak`").display(), "decode: missing field `streak`");
  // The upload error wraps a client error and puts "api: " before the inner text.
  EXPECT_EQ(StatsUploadError{ApiError::no_auth_session()}.display(), "api: no auth session");
}

}  // namespace
}  // namespace nuvek::api
