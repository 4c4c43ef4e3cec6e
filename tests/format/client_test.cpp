#include "format/client.hpp"

#include "api/service_test_server.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::format {
namespace {

using api::test::Answer;
using api::test::ServiceTestServer;

// The reading of a 2xx body that the formatting client and the workflows' server back-end share.
TEST(FormatReply, TheTextOrItsAliasAndNothingElse) {
  struct Case {
    std::string body;
    std::expected<std::string, std::string> read;
  };
  const std::vector<Case> cases = {
      {R"({"text":"Formatted.","extra":1})", "Formatted."},
      {R"({"formatted_text":"Also fine."})", "Also fine."},
      {R"({"text":""})", ""},
      // Two texts are refused, whether under one name or under both.
      {R"({"text":"first","text":"second"})", std::unexpected("duplicate field `text`")},
      {R"({"text":"a","formatted_text":"b"})", std::unexpected("duplicate field `text`")},
      {R"({"formatted_text":"a","formatted_text":"b"})", std::unexpected("duplicate field `formatted_text`")},
      // A repeated key anywhere in the reply refuses it, not only the one that is read.
      {R"({"text":"a","meta":{"n":1,"n":2}})", std::unexpected("duplicate field `n`")},
      {R"({"other":"x"})", std::unexpected("missing field `text`")},
      {R"({"text":null})", std::unexpected("invalid type: null, expected a string")},
      {R"({"text":5})", std::unexpected("invalid type: number, expected a string")},
      {R"(["text"])", std::unexpected("invalid type: array, expected an object")},
      {"", std::unexpected("empty body, expected JSON")},
      {"{", std::unexpected("not valid JSON (at byte 2)")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_format_reply(c.body), c.read) << c.body;
}

class Tokens final : public auth::TokenSource {
 public:
  std::optional<std::string> token() const override { return "session-tok"; }
  bool is_valid() const override { return true; }
  void on_unauthorized(std::string_view) const override { ++unauthorized; }
  mutable std::atomic<int> unauthorized{0};
};

class FormatClientTest : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> format_once(Answer answer) {
    server.script({std::move(answer)});
    FormatClientOptions o;
    o.base_url = server.base_url();
    o.blocking = rt.blocking_executor();
    FormatClient client(tokens, o);
    auto r = rt.block_on(client.format(FormatRequest{.text = "hello"}));
    if (!r) return std::unexpected(r.error().display());
    return *r;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
  ServiceTestServer server;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
};

// What the formatting client answers for each reply of the service; every body the reader refuses is the one
// text "error decoding response body", and a key given twice is refused rather than read as its last value.
TEST_F(FormatClientTest, AnswersForEachReply) {
  struct Case {
    Answer answer;
    std::expected<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {Answer{.body = R"({"text":"Formatted."})"}, "Formatted."},
      {Answer{.body = R"({"formatted_text":"Alias."})"}, "Alias."},
      {Answer{.body = R"({"text":"first","text":"second"})"}, std::unexpected("http: error decoding response body")},
      {Answer{.body = R"({"text":"a","formatted_text":"b"})"}, std::unexpected("http: error decoding response body")},
      {Answer{.body = "not json"}, std::unexpected("http: error decoding response body")},
      {Answer{.body = ""}, std::unexpected("http: error decoding response body")},
      {Answer{.status = 500, .body = "boom", .content_type = "text/plain"}, std::unexpected("server status 500: boom")},
      {Answer{.status = 401, .body = "{}"}, std::unexpected("unauthorized (401)")},
  };
  for (const auto& c : cases) EXPECT_EQ(format_once(c.answer), c.expected) << c.answer.body;
  EXPECT_EQ(tokens->unauthorized.load(), 1);
  // The request itself: the body as the service takes it, the session token as a bearer.
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/v1/format");
  EXPECT_EQ(seen.back().header("authorization"), "Bearer session-tok");
  EXPECT_EQ(seen.back().body,
            R"({"text":"hello","main_language":"auto","languages":[],"tone":"none","target_language":"en",)"
            R"("dictionary":[]})");
}

TEST_F(FormatClientTest, TheTokenGoesOnlyWhereTheAddressRuleLetsIt) {
  for (const char* base : {"http://example.com", "http://127.0.0.1:80@example.com"}) {
    FormatClientOptions o;
    o.base_url = base;
    o.blocking = rt.blocking_executor();
    FormatClient client(tokens, o);
    auto r = rt.block_on(client.format(FormatRequest{.text = "x"}));
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().display(), std::string("http: refusing to send the session token to ") + base);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace nuvek::format
