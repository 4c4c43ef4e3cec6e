// E-mail sign-in, the verification e-mail, sign-out and auth_current as the page calls them, against a stand-in
// service on 127.0.0.1.
#include "api/service_test_server.hpp"
#include "settings/stored_form_internal.hpp"
#include "runtime/guard.hpp"
#include "settings/save_stages.hpp"
#include "signin_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace nuvek::auth {
namespace {

using api::test::Answer;
using api::test::ServiceTestServer;
using test::Account;
using test::SignInShell;

constexpr const char* kFuture = "2099-01-02T03:04:05Z";

TEST(MapSignInError, GivesTheCodesThePageTranslatesAndTheServiceTextOtherwise) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, "anything", "invalid_credentials"},
      {429, R"({"error":{"code":"slow_down"}})", "rate_limited"},
      {403, R"({"error":{"code":"email_not_verified","message":"Verify first"}})", "email_not_verified"},
      {403, R"({"error":{"code":"account_locked"}})", "account_locked"},
      {403, R"({"error":{"code":"account_locked","message":""}})", "account_locked"},
      {403, R"({"error":{"code":"account_locked","message":"Your account is locked"}})", "Your account is locked"},
      {403, R"({"error":{"code":""}})", ""},
      {403, "not json", "auth failed (HTTP 403): not json"},
      {403, R"({"message":"no error member"})", R"(auth failed (HTTP 403): {"message":"no error member"})"},
      {403, R"({"error":{"message":"no code"}})", R"(auth failed (HTTP 403): {"error":{"message":"no code"}})"},
      // A key named twice makes the body no envelope (read strictly, like every reply): it is quoted as it came.
      {403, R"({"error":{"code":"email_not_verified","code":"locked"}})",
       R"(auth failed (HTTP 403): {"error":{"code":"email_not_verified","code":"locked"}})"},
      {500, "oops", "auth failed (HTTP 500): oops"},
      {204, "", "auth failed (HTTP 204): "},
      // What is quoted of a long reply is bounded; the envelope is read from the whole body first.
      {500, std::string(3000, 'x'), "auth failed (HTTP 500): " + std::string(1024, 'x') + " \u2026 [1976 more bytes]"},
      {403, "<" + std::string(2000, 'h'),
       "auth failed (HTTP 403): <" + std::string(1023, 'h') + " \u2026 [977 more bytes]"},
      {403, R"({"error":{"code":"locked","message":")" + std::string(5000, 'm') + "\"}}",
       std::string(1024, 'm') + " \u2026 [3976 more bytes]"},
      {403, R"({"error":{"code":")" + std::string(2000, 'c') + "\"}}",
       std::string(1024, 'c') + " \u2026 [976 more bytes]"},
      {403, R"({"padding":")" + std::string(5000, 'p') + R"(","error":{"code":"email_not_verified"}})",
       "email_not_verified"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_sign_in_error(c.status, c.body), c.expected) << c.status << " " << c.body.substr(0, 80);
}

class EmailSignIn : public ::testing::Test {
 protected:
  void start(std::vector<Answer> script) {
    server_ = std::make_unique<ServiceTestServer>(std::move(script));
    shell_ = std::make_unique<SignInShell>(account_, SignInOptions{.base_url = server_->base_url()});
  }
  void TearDown() override {
    shell_.reset();
    server_.reset();
  }
  std::string sign_in(std::string email = "Ada@Example.com ", std::string password = "pa ss\"word") {
    return shell_->reply("auth_sign_in_email", {{"email", email}, {"password", password}});
  }
  void sign_in_earlier_user() {
    ASSERT_TRUE(save_session(account_.session, *account_.store, "old-token", kFuture, "old@example.com", "google",
                             "Old", "User"));
  }

  Account account_;
  std::unique_ptr<ServiceTestServer> server_;
  std::unique_ptr<SignInShell> shell_;
};

// The address is sent as typed and stored case-folded: it names the account whose rows, queued changes and
// cursors this device keeps, however it was typed.
TEST_F(EmailSignIn, SendsTheTypedCredentialsAndSavesTheSession) {
  sign_in_earlier_user();
  start({{200, std::string(R"({"session_token":"tok-new","expires_at":")") + kFuture + R"(","extra":1})"}});
  EXPECT_EQ(sign_in(), R"(ok {"is_authenticated":true,"user":{"email":"ada@example.com ","provider":"email",)"
                       R"("first_name":null,"last_name":null},"expires_at":"2099-01-02T03:04:05+00:00"})");

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/auth/email/login");
  auto device_id = shell_->settings().device_id();
  ASSERT_TRUE(device_id);
  EXPECT_EQ(requests[0].body, nlohmann::ordered_json({{"email", "Ada@Example.com "},
                                                      {"password", "pa ss\"word"},
                                                      {"device_id", *device_id},
                                                      {"platform", "windows"}})
                                  .dump());
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "nuvek-desktop/3.0.0-dev.0");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt) << "the sign-in carries no session";

  EXPECT_EQ(account_.entry(kTokenAccount), "tok-new");
  EXPECT_EQ(account_.entry(kExpiresAccount), kFuture);
  EXPECT_EQ(account_.entry(kEmailAccount), "ada@example.com ");
  EXPECT_EQ(account_.entry(kProviderAccount), "email");
  EXPECT_EQ(account_.entry(kFirstNameAccount), std::nullopt) << "the earlier user's names do not survive";
  EXPECT_EQ(account_.entry(kLastNameAccount), std::nullopt);
  EXPECT_EQ(shell_->reply("auth_current"),
            R"(ok {"is_authenticated":true,"user":{"email":"ada@example.com ","provider":"email",)"
            R"("first_name":null,"last_name":null},"expires_at":"2099-01-02T03:04:05+00:00"})");
}

TEST_F(EmailSignIn, TheServicesSpellingOfTheAddressWinsOverWhatWasTyped) {
  struct Case {
    const char* answer_email;  // the member as the service writes it, or nothing
    const char* stored;
  };
  const std::vector<Case> cases = {{R"(,"email":"Ada.Lovelace@Example.COM")", "ada.lovelace@example.com"},
                                   {R"(,"email":null)", "ada@example.com "},
                                   {"", "ada@example.com "},
                                   // An empty or blank address names no account: the typed one, folded.
                                   {R"(,"email":"")", "ada@example.com "},
                                   {R"(,"email":" \t")", "ada@example.com "}};
  for (const auto& c : cases) {
    start({{200, std::string(R"({"session_token":"tok-new","expires_at":")") + kFuture + "\"" + c.answer_email + "}"}});
    EXPECT_TRUE(sign_in().starts_with("ok ")) << c.answer_email;
    EXPECT_EQ(account_.entry(kEmailAccount), c.stored) << c.answer_email;
    EXPECT_EQ(account_.session.snapshot().email, c.stored) << c.answer_email;
  }
}

TEST_F(EmailSignIn, RefusalsAnswerTheirTextAndLeaveTheSessionAsItWas) {
  struct Case {
    Answer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{401, R"({"error":{"code":"bad_password"}})"}, R"(error "invalid_credentials")"},
      {{403, R"({"error":{"code":"email_not_verified","message":"Check your inbox"}})"},
       R"(error "email_not_verified")"},
      {{429, "slow"}, R"(error "rate_limited")"},
      {{201, std::string(R"({"session_token":"t","expires_at":")") + kFuture + "\"}"},
       std::string(R"(error "auth failed (HTTP 201): {\"session_token\":\"t\",\"expires_at\":\")") + kFuture +
           "\\\"}\""},
      {{502, "bad \xff gateway", "text/plain"}, "error \"auth failed (HTTP 502): bad \xEF\xBF\xBD gateway\""},
      {{200, R"({"session_token":"t"})"}, R"(error "decode: missing field `expires_at`")"},
      {{200, R"({"session_token":5,"expires_at":"x"})"},
       R"(error "decode: field `session_token` must be a string, found a number")"},
      {{200, "<html>"}, R"(error "decode: the reply is not JSON")"},
      {{200, std::string(R"({"session_token":"a","session_token":"b","expires_at":")") + kFuture + "\"}"},
       R"(error "decode: duplicate field `session_token`")"},
      // A body that breaks off is the empty text, mapped like any other answer of its status.
      {{.status = 502, .body = "bad gat", .cut_body = true}, R"(error "auth failed (HTTP 502): ")"},
      {{.status = 403, .body = R"({"error":{"code":"email_not_verified"}})", .cut_body = true},
       R"(error "auth failed (HTTP 403): ")"},
      {{.status = 200, .body = R"({"session_token":"t",)", .cut_body = true},
       R"(error "decode: the reply is not JSON")"},
  };
  sign_in_earlier_user();
  std::vector<Answer> script;
  for (const auto& c : cases) script.push_back(c.answer);
  start(script);
  for (const auto& c : cases) {
    EXPECT_EQ(sign_in(), c.expected) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(account_.entry(kTokenAccount), "old-token");
    EXPECT_EQ(account_.session.token(), "old-token");
  }
}

// A service (or a proxy in front of it) that answers with a megabyte of text cannot flood the page.
TEST_F(EmailSignIn, AMegabyteRefusalIsAnsweredUpToTheBoundOfAPeersText) {
  const std::string body(1 << 20, 'x');
  start({{500, body, "text/plain"}, {500, body, "text/plain"}});
  const std::string bounded = std::string(1024, 'x') + " \u2026 [1047552 more bytes]";
  EXPECT_EQ(sign_in(), "error \"auth failed (HTTP 500): " + bounded + "\"");
  EXPECT_EQ(shell_->reply("auth_resend_verification", {{"email", "a@b.c"}}),
            "error \"auth failed (HTTP 500): " + bounded + "\"");
}

// The first sign-in stores a new device id, which saves the settings file with its flushes: the suite's guard
// stops the process if that save runs on a runtime worker, and the save is seen on a thread of the blocking pool.
TEST_F(EmailSignIn, TheFirstSignInSavesTheDeviceIdOnTheBlockingPool) {
  static std::mutex mutex;
  static std::vector<std::pair<std::thread::id, bool>> saves;  // the saving thread, and whether it is a worker
  saves.clear();
  settings::detail::save_stage_hook = [](settings::detail::SaveStage stage) {
    if (stage != settings::detail::SaveStage::Renamed) return;
    std::lock_guard lock(mutex);
    saves.emplace_back(std::this_thread::get_id(), runtime::on_worker_thread());
  };
  start({{200, std::string(R"({"session_token":"tok-new","expires_at":")") + kFuture + "\"}"}});
  const std::string reply = sign_in();
  settings::detail::save_stage_hook = nullptr;
  EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  auto stored = ::nuvek::settings::detail::stored(shell_->settings()).get_string(settings::kDeviceIdKey);
  ASSERT_TRUE(stored);
  EXPECT_NE(server_->requests().at(0).body.find(*stored), std::string::npos) << "the stored id is the one sent";
  std::lock_guard lock(mutex);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_NE(saves[0].first, std::this_thread::get_id());
  EXPECT_FALSE(saves[0].second);
}

TEST_F(EmailSignIn, AnExpiryThatIsNotADateTimeIsASessionErrorThatWritesNothing) {
  sign_in_earlier_user();
  start({{200, R"({"session_token":"tok-new","expires_at":"next tuesday"})"}});
  auto reply = sign_in();
  EXPECT_EQ(reply.rfind(R"(error "session: parse expires_at: )", 0), 0u) << reply;
  // The earlier, good session is neither overwritten in the store nor in memory.
  EXPECT_EQ(account_.entry(kTokenAccount), "old-token");
  EXPECT_EQ(account_.session.token(), "old-token");
  EXPECT_EQ(reply.find("tok-new"), std::string::npos) << "the token never appears in an error";
}

TEST_F(EmailSignIn, ACredentialStoreFailureIsASessionKeychainError) {
  start({{200, std::string(R"({"session_token":"tok-new","expires_at":")") + kFuture + "\"}"}});
  account_.store->fail_with("vault locked");
  EXPECT_EQ(sign_in(), R"(error "session: keychain: keyring: vault locked")");
  account_.store->fail_with(std::nullopt);
  EXPECT_EQ(account_.session.token(), std::nullopt);
}

TEST_F(EmailSignIn, ADeviceIdThatCannotBeStoredFailsBeforeAnythingIsSent) {
  server_ = std::make_unique<ServiceTestServer>();
  // The settings folder would have to be made inside a plain file.
  test::TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  shell_ = std::make_unique<SignInShell>(account_, SignInOptions{.base_url = server_->base_url()}, nullptr,
                                         dir.path() / "file" / "settings");
  auto reply = sign_in();
  EXPECT_EQ(reply.rfind(R"(error "settings: store: )", 0), 0u) << reply;
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EmailSignIn, ResendVerificationSendsTheAddressAndMapsRefusals) {
  start({{200, "whatever"}, {429, ""}, {401, ""}, {500, "down"}});
  const ipc::Json args = {{"email", " Ada@Example.com"}};
  EXPECT_EQ(shell_->reply("auth_resend_verification", args), "ok null");
  EXPECT_EQ(shell_->reply("auth_resend_verification", args), R"(error "rate_limited")");
  EXPECT_EQ(shell_->reply("auth_resend_verification", args), R"(error "invalid_credentials")");
  EXPECT_EQ(shell_->reply("auth_resend_verification", args), R"(error "auth failed (HTTP 500): down")");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/v1/auth/email/resend-verification");
  EXPECT_EQ(requests[0].body, R"({"email":" Ada@Example.com"})");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(EmailSignIn, ATransportFailureAnswersTheHttpLibrarysText) {
  // A port that was free a moment ago: nothing listens there any more.
  std::string base;
  {
    ServiceTestServer gone;
    base = gone.base_url();
  }
  shell_ = std::make_unique<SignInShell>(account_, SignInOptions{.base_url = base});
  auto reply = shell_->reply("auth_sign_in_email", {{"email", "a@b.c"}, {"password", "hunter2-secret"}});
  EXPECT_EQ(reply.rfind("error \"", 0), 0u) << reply;
  EXPECT_GT(reply.size(), std::string("error \"\"").size());
  EXPECT_EQ(reply.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(shell_->reply("auth_resend_verification", {{"email", "a@b.c"}}).rfind("error \"", 0), 0u);
}

TEST_F(EmailSignIn, ThePasswordIsNeverSentInClearToAnotherMachine) {
  shell_ = std::make_unique<SignInShell>(account_, SignInOptions{.base_url = "http://service.invalid"});
  EXPECT_EQ(sign_in(), R"(error "sign-in refused: the service address is not https")");
  EXPECT_EQ(shell_->reply("auth_resend_verification", {{"email", "a@b.c"}}),
            R"(error "sign-in refused: the service address is not https")");
}

TEST_F(EmailSignIn, SignOutClearsTheStoreAndTheRecordAndSucceedsWhenSignedOut) {
  start({{200, "{}"}});
  sign_in_earlier_user();
  EXPECT_EQ(shell_->reply("auth_sign_out"), "ok null");
  for (auto account :
       {kTokenAccount, kExpiresAccount, kEmailAccount, kProviderAccount, kFirstNameAccount, kLastNameAccount}) {
    EXPECT_EQ(account_.entry(account), std::nullopt) << account;
  }
  EXPECT_EQ(shell_->reply("auth_current"),
            R"(ok {"is_authenticated":false,"user":{"email":null,"provider":null,"first_name":null,)"
            R"("last_name":null},"expires_at":null})");
  EXPECT_EQ(shell_->reply("auth_sign_out"), "ok null");
  EXPECT_TRUE(server_->requests().empty()) << "signing out contacts no server";
}

TEST_F(EmailSignIn, ASignOutTheStoreRefusesLeavesTheUserSignedIn) {
  start({{200, "{}"}});
  sign_in_earlier_user();
  account_.store->fail_with("vault locked");
  EXPECT_EQ(shell_->reply("auth_sign_out"), R"(error "session: keychain: keyring: vault locked")");
  EXPECT_EQ(account_.session.token(), "old-token");
}

TEST_F(EmailSignIn, MissingArgumentsAreRefusedBeforeAnythingIsSent) {
  start({{200, "{}"}});
  auto reply = shell_->reply("auth_sign_in_email", {{"email", "a@b.c"}});
  EXPECT_NE(reply.find("password"), std::string::npos) << reply;
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace nuvek::auth
