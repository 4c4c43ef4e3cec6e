// The key test against a recording HTTP server on 127.0.0.1 standing in for the providers.
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "log/log.hpp"
#include "stt/http_test_server.hpp"
#include "support/gated_credential_store.hpp"
#include "workflows/keys.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace nuvek::workflows {
namespace {

// What a read of the store answers: a key, no key, or the store's failure.
using KeyRead = std::expected<std::optional<std::string>, std::string>;
// Points the addresses of all probed providers at one local server, runs a key test and compares
// the outcome with what the server was told to answer. The outcome has two levels: an error means
// that no key could be had, because none is stored or the store failed, while a refused key, a
// missing answer or a provider without a probe is a ByokTestResult with ok false. The recorded
// requests show which key went out, in which header, or that nothing was sent. Later tests put the
// same state into a running shell to check the command's JSON and the log.
KeyRead key_test_present(std::string key) { return std::optional<std::string>(std::move(key)); }

using namespace std::chrono_literals;
using domain::ProviderId;
using domain::ProviderKind;
using stt::test_support::HttpAnswer;
using stt::test_support::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Ends in a tail that is unlikely to turn up in a log by chance; the log test searches for that
// part.
constexpr const char* kKeyTestKey = "sk-test-KEY-4711";
const std::string kNotSupported = "Connection test not supported for this provider";
// The three escaped bytes are a dash in UTF-8. The message is compared byte for byte.
const std::string kDeepgramFallback =
    "Could not validate key \xE2\x80\x94 please check your Deepgram API key and try again";

// Works without a shell: the tests call byok_test_key on the fixture's own runtime, and those that
// need the command start a shell themselves.
class KeyTest : public ::testing::Test {
 protected:
  // Every provider's base address points at `server`.
  std::shared_ptr<const ByokState> state_for(const TestHttpServer& server,
                                             std::chrono::milliseconds timeout = kKeyTestTimeout) {
    // One address serves all four providers because their probes differ in path and header, which
    // the server records.
    const std::string base = server.base_url();
    auto tester = byok_provider_endpoints(rt.blocking_executor(), {base, base, base, base});
    // Set before the tester is moved into a shared const object, after which it can no longer be
    // changed.
    tester.timeout = timeout;
    // Takes the key store that `keys` points to at this moment. A test that replaces `keys` must
    // do so before it calls state_for.
    return std::make_shared<const ByokState>(keys, std::make_shared<const ByokTester>(std::move(tester)));
  }
  // Blocks the calling thread until the verdict is there, so tests called one after the other
  // reach the server in that order.
  std::expected<ByokTestResult, std::string> test(std::shared_ptr<const ByokState> state, ProviderId provider,
                                                  std::optional<std::string> candidate) {
    return rt.block_on(byok_test_key(std::move(state), std::move(provider), std::move(candidate)));
  }

  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
  // Built from memory, which must therefore be declared first. Tests set keys here and inject
  // failures there.
  std::shared_ptr<KeychainStore> keys = std::make_shared<KeychainStore>(memory);
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

// An accepted key has no message at all, which the command replies as null.
ByokTestResult accepted() { return {true, std::nullopt}; }
ByokTestResult refused(std::string message) { return {false, std::move(message)}; }

TEST_F(KeyTest, VerdictsByProviderStatusAndBody) {
  struct Case {
    ProviderKind provider;
    int status;
    std::string body;
    ByokTestResult expected;
  };
  // For OpenAI a 400 is decided by the body, in any letter case: words about missing access refuse
  // the key, other text or none accepts it. Anthropic takes 204 as success and refuses 403, while
  // Deepgram does the opposite. For a Deepgram 400 the first field present among reason, err_msg
  // and message counts: with {"reason":7,"err_msg":"not this one"} the search ends at reason,
  // which is no text, and the fallback is used.
  const std::vector<Case> cases = {
      {ProviderKind::OpenAI, 200, "{}", accepted()},
      {ProviderKind::OpenAI, 299, "", accepted()},
      {ProviderKind::OpenAI, 401, "", refused("Invalid API key")},
      {ProviderKind::OpenAI, 403, "", refused("Invalid API key")},
      // A working key is refused for the missing audio file; a key without access says so.
      {ProviderKind::OpenAI, 400, R"({"error":{"message":"Missing file"}})", accepted()},
      {ProviderKind::OpenAI, 400, "", accepted()},
      {ProviderKind::OpenAI, 400, R"({"error":"INSUFFICIENT PERMISSIONS for this key"})", refused("Invalid API key")},
      {ProviderKind::OpenAI, 400, "code: insufficient_permissions", refused("Invalid API key")},
      {ProviderKind::OpenAI, 400, "You don't have access to this model", refused("Invalid API key")},
      {ProviderKind::OpenAI, 400, "project does not have access", refused("Invalid API key")},
      {ProviderKind::OpenAI, 400, "Not Allowed", refused("Invalid API key")},
      {ProviderKind::OpenAI, 400, "This endpoint is not available", refused("Invalid API key")},
      {ProviderKind::OpenAI, 400, "no access", refused("Invalid API key")},
      {ProviderKind::OpenAI, 404, "", refused("Server returned HTTP 404")},
      {ProviderKind::OpenAI, 500, "", refused("Server returned HTTP 500")},
      {ProviderKind::Anthropic, 200, "{}", accepted()},
      {ProviderKind::Anthropic, 204, "", accepted()},
      {ProviderKind::Anthropic, 401, "", refused("Invalid API key")},
      {ProviderKind::Anthropic, 403, "", refused("Server returned HTTP 403")},
      {ProviderKind::Anthropic, 400, "insufficient permissions", refused("Server returned HTTP 400")},
      {ProviderKind::Deepgram, 200, "{}", accepted()},
      {ProviderKind::Deepgram, 403, "", accepted()},
      {ProviderKind::Deepgram, 204, "", refused("Server returned HTTP 204")},
      {ProviderKind::Deepgram, 401, "", refused("Invalid API key")},
      {ProviderKind::Deepgram, 400, R"({"reason":"Bad key format"})", refused("Bad key format")},
      {ProviderKind::Deepgram, 400, R"({"err_msg":"From err_msg","message":"From message"})", refused("From err_msg")},
      {ProviderKind::Deepgram, 400, R"({"message":"Only message"})", refused("Only message")},
      {ProviderKind::Deepgram, 400, R"({"reason":7,"err_msg":"not this one"})", refused(kDeepgramFallback)},
      {ProviderKind::Deepgram, 400, R"({"reason":null,"message":"nor this"})", refused(kDeepgramFallback)},
      {ProviderKind::Deepgram, 400, R"(["reason"])", refused(kDeepgramFallback)},
      {ProviderKind::Deepgram, 400, "not json", refused(kDeepgramFallback)},
      {ProviderKind::Deepgram, 400, R"({"reason":"first","reason":"second"})", refused(kDeepgramFallback)},
      {ProviderKind::Deepgram, 400, "", refused(kDeepgramFallback)},
      {ProviderKind::Deepgram, 502, "", refused("Server returned HTTP 502")},
      {ProviderKind::ElevenLabs, 200, "{}", accepted()},
      {ProviderKind::ElevenLabs, 401, "", refused("Invalid API key")},
      {ProviderKind::ElevenLabs, 403, "", refused("Server returned HTTP 403")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(domain::variant_name(c.provider)) + " " + std::to_string(c.status) + " " + c.body);
    // A new server for each row, so the count below is that of a single test: one request, with no
    // second try after an error status.
    TestHttpServer server(HttpAnswer{.status = c.status, .body = c.body, .content_type = "application/json"});
    EXPECT_EQ(test(state_for(server), c.provider, kKeyTestKey), c.expected);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The server's default answer is accepted for all four, so the requests can be looked at in the
// order of the loop.
TEST_F(KeyTest, ProbeRequestsCarryTheKeyInTheProvidersHeader) {
  TestHttpServer server(HttpAnswer{});
  auto state = state_for(server);
  for (auto p : {ProviderKind::OpenAI, ProviderKind::Anthropic, ProviderKind::Deepgram, ProviderKind::ElevenLabs})
    ASSERT_EQ(test(state, p, kKeyTestKey), accepted());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);

  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKeyTestKey);
  // The upload has the model field but no file. That is why a 400 about a missing file counts as a
  // working key in the table above.
  ASSERT_EQ(requests[0].parts.size(), 1u);  // no audio
  EXPECT_EQ(requests[0].parts[0].name, "model");
  EXPECT_EQ(requests[0].parts[0].content, "gpt-transcribe");
  EXPECT_EQ(requests[0].parts[0].filename, "");

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/v1/models");
  EXPECT_EQ(requests[1].header("x-api-key"), kKeyTestKey);
  EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
  // This provider's key goes into x-api-key only; it must not be sent a second time as a bearer
  // token.
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);

  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].path, "/v1/projects");
  // The scheme word is "Token" here, not "Bearer" as in the first request.
  EXPECT_EQ(requests[2].header("authorization"), std::string("Token ") + kKeyTestKey);

  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].path, "/v1/user");
  EXPECT_EQ(requests[3].header("xi-api-key"), kKeyTestKey);
}

TEST_F(KeyTest, CandidateOrStoredKeyIsChosenFirst) {
  TestHttpServer server(HttpAnswer{});
  auto state = state_for(server);
  // The store keeps the blanks as they are; trimming is done for keys that come from the page. The
  // read further down finds them still in place.
  ASSERT_TRUE(keys->set(ProviderKind::ElevenLabs, " stored-key ").has_value());

  // A trimmed candidate wins over the stored key; a blank or absent one falls back to it, used as stored.
  ASSERT_EQ(test(state, ProviderKind::ElevenLabs, "\t candidate-key \n"), accepted());
  ASSERT_EQ(test(state, ProviderKind::ElevenLabs, "   "), accepted());
  ASSERT_EQ(test(state, ProviderKind::ElevenLabs, std::nullopt), accepted());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("xi-api-key"), "candidate-key");
  // The server's header parser drops the blanks around a value; what was sent is the stored text.
  EXPECT_EQ(requests[1].header("xi-api-key"), "stored-key");
  EXPECT_EQ(requests[2].header("xi-api-key"), "stored-key");

  // A successful candidate is not stored.
  EXPECT_EQ(keys->get(ProviderKind::ElevenLabs), key_test_present(" stored-key "));

  // No candidate and no stored key is an error, not a verdict: there was nothing to test.
  EXPECT_EQ(test(state, ProviderKind::OpenAI, std::nullopt),
            std::unexpected(std::string("no key stored for this provider")));
  memory->fail_with("Platform secure storage failure: Windows ERROR_INVALID_PARAMETER");
  // An empty candidate counts as none, so the store is asked and its failure comes back.
  EXPECT_EQ(test(state, ProviderKind::OpenAI, ""),
            std::unexpected(std::string("keyring: Platform secure storage failure: Windows ERROR_INVALID_PARAMETER")));
  // A candidate needs no store.
  EXPECT_EQ(test(state, ProviderKind::OpenAI, "sk-candidate"), accepted());
}

TEST_F(KeyTest, TheStoredKeyIsReadOffTheRuntimesWorkers) {
  TestHttpServer server(HttpAnswer{});
  auto slow = std::make_shared<nuvek::test::GatedCredentialStore>();
  slow->open();
  // Replaced before state_for is called, so the state reads from this store.
  keys = std::make_shared<KeychainStore>(slow);
  ASSERT_TRUE(keys->set(ProviderKind::ElevenLabs, "stored-key").has_value());
  ASSERT_EQ(test(state_for(server), ProviderKind::ElevenLabs, std::nullopt), accepted());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("xi-api-key"), "stored-key");
  // A read of the credential store can block, and on one of the two workers it would hold up other
  // tasks. The set above ran on the test's own thread and does not count as a worker call.
  EXPECT_FALSE(slow->called_on_a_worker());
}

TEST_F(KeyTest, ProvidersWithoutAProbeSendNothing) {
  TestHttpServer server(HttpAnswer{});
  auto state = state_for(server);
  // The key is found before the probe is chosen, so without a stored key the next line would get
  // the key error and not this verdict.
  ASSERT_TRUE(keys->set(ProviderKind::Google, "g-key").has_value());
  EXPECT_EQ(test(state, ProviderKind::Google, std::nullopt), refused(kNotSupported));
  EXPECT_EQ(test(state, ProviderId::custom("https://llm.example.test/v1"), "sk-c"), refused(kNotSupported));
  // A candidate is passed for each of them, so the missing probe is the only reason for the
  // refusal.
  for (auto p : {ProviderKind::NuvekCloud, ProviderKind::NuvekOpenAI, ProviderKind::LocalParakeet,
                 ProviderKind::AppleFoundation})
    EXPECT_EQ(test(state, p, "k"), refused(kNotSupported));
  // Without any key the key error comes first.
  EXPECT_EQ(test(state, ProviderKind::NuvekDeepgram, std::nullopt),
            std::unexpected(std::string("no key stored for this provider")));
  // Covers every call above, those with a usable key included.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(KeyTest, TransportFailuresAreVerdictsThatNeverCarryTheKey) {
  // Nobody answers in time.
  {
    TestHttpServer server(HttpAnswer{.hold = true});
    // 300 ms replaces the normal limit to keep the test short. The server holds its answer, so
    // only the limit can end the call.
    auto r = test(state_for(server, 300ms), ProviderKind::Anthropic, kKeyTestKey);
    // Released before the first ASSERT, which leaves the function when it fails.
    server.release();
    // Running out of time is a verdict with a message, not an error of the call.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    ASSERT_TRUE(r->message.has_value());
    EXPECT_THAT(*r->message, HasSubstr("timed out"));
    EXPECT_THAT(*r->message, Not(HasSubstr(kKeyTestKey)));
  }
  // Nobody listens.
  {
    // Declared outside the inner block so that the address outlives the server. Once that block
    // ends, nothing listens on the port.
    std::string base;
    {
      TestHttpServer gone(HttpAnswer{});
      base = gone.base_url();
    }
    // Built by hand because state_for wants a server that still exists.
    auto tester = byok_provider_endpoints(rt.blocking_executor(), {base, base, base, base});
    auto state = std::make_shared<const ByokState>(keys, std::make_shared<const ByokTester>(std::move(tester)));
    auto r = test(state, ProviderKind::Deepgram, kKeyTestKey);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    // The wording of a refused connection is not fixed here; the message must only be present and
    // free of the key.
    EXPECT_THAT(r->message.value_or(""), Not(HasSubstr(kKeyTestKey)));
    EXPECT_FALSE(r->message.value_or("").empty());
  }
  // A key that would break out of its header line is never sent.
  {
    TestHttpServer server(HttpAnswer{});
    // The line break sits in the middle, where trimming does not reach. The verdict says what is
    // wrong without quoting the key.
    auto r = test(state_for(server), ProviderKind::ElevenLabs, "sk-one\r\nx-injected: yes");
    EXPECT_EQ(r, refused("the key is not a valid HTTP header value"));
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(KeyTest, BodyThatCannotBeReadCountsAsEmpty) {
  struct Case {
    ProviderKind provider;
    ByokTestResult expected;
  };
  for (const auto& c :
       {Case{ProviderKind::OpenAI, accepted()}, Case{ProviderKind::Deepgram, refused(kDeepgramFallback)}}) {
    SCOPED_TRACE(domain::variant_name(c.provider));
    // The body would change both verdicts if the part that arrived were used: "no access" would
    // refuse the OpenAI key, and Deepgram would reply "unseen". Since it breaks off, both are
    // judged as if it were empty.
    TestHttpServer server(
        HttpAnswer{.status = 400, .body = R"({"reason":"unseen","x":"no access"})", .cut_body = true});
    EXPECT_EQ(test(state_for(server), c.provider, kKeyTestKey), c.expected);
  }
}

TEST_F(KeyTest, CommandRepliesTheVerdictAsARecord) {
  TestHttpServer server(HttpAnswer{.status = 401, .body = ""});
  auto state = state_for(server);
  // The shell gets a runtime of its own, while the tester keeps using the blocking threads of the
  // fixture's.
  auto shell_rt =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  ipc::test::RunningShell shell(
      std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), shell_rt,
      [state](const platform::AppHandle& app) { app.manage(std::const_pointer_cast<ByokState>(state)); });

  // A refused key is still a successful command; the page reads the outcome from "ok".
  EXPECT_EQ(shell.call("byok_test", {{"provider", "OpenAI"}, {"candidate", kKeyTestKey}}).value().dump(),
            R"({"ok":false,"message":"Invalid API key"})");
  EXPECT_EQ(shell.call("byok_test", {{"provider", "Google"}, {"candidate", kKeyTestKey}}).value().dump(),
            R"({"ok":false,"message":"Connection test not supported for this provider"})");
  // "candidate" may be absent or null.
  EXPECT_EQ(shell.call("byok_test", {{"provider", "Deepgram"}}),
            ipc::CommandResult(std::unexpected(ipc::Json("no key stored for this provider"))));
  EXPECT_EQ(shell.call("byok_test", {{"provider", "Deepgram"}, {"candidate", nullptr}}),
            ipc::CommandResult(std::unexpected(ipc::Json("no key stored for this provider"))));
  // A number fails while the arguments are read, so the error names the argument and no test takes
  // place.
  auto bad = shell.call("byok_test", {{"provider", "OpenAI"}, {"candidate", 1}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().get<std::string>(), HasSubstr("invalid args `candidate` for command `byok_test`"));

  // A second server and shell, because the first server answers 401 to everything.
  TestHttpServer ok_server(HttpAnswer{});
  auto ok_state = state_for(ok_server);
  ipc::test::RunningShell ok_shell(
      std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()),
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
      [ok_state](const platform::AppHandle& app) { app.manage(std::const_pointer_cast<ByokState>(ok_state)); });
  // The message is written as null and not left out, so the record has the same two fields in both
  // cases.
  EXPECT_EQ(ok_shell.call("byok_test", {{"provider", "ElevenLabs"}, {"candidate", kKeyTestKey}}).value().dump(),
            R"({"ok":true,"message":null})");
}

TEST_F(KeyTest, ConcurrentTestsShareTheOneClient) {
  // 401 gives the same verdict for each provider in the list, so the results need not be matched
  // to their providers.
  TestHttpServer server(HttpAnswer{.status = 401, .body = ""});
  auto state = state_for(server);
  const std::vector<ProviderKind> providers = {ProviderKind::OpenAI,   ProviderKind::Anthropic,
                                               ProviderKind::Deepgram, ProviderKind::ElevenLabs,
                                               ProviderKind::OpenAI,   ProviderKind::Deepgram};
  // A future made by std::async waits for its thread when it is destroyed, so no test thread
  // outlives the server or the state.
  std::vector<std::future<std::expected<ByokTestResult, std::string>>> running;
  // Six tests run at once on a runtime with two workers and two blocking threads.
  for (auto p : providers)
    running.push_back(std::async(std::launch::async, [this, state, p] { return test(state, p, kKeyTestKey); }));
  for (auto& r : running) EXPECT_EQ(r.get(), refused("Invalid API key"));
  // One request for each test: none was lost, merged or sent twice.
  EXPECT_EQ(server.requests().size(), providers.size());
}

TEST_F(KeyTest, KeysStayOutOfEveryLogLine) {
  std::string captured;
  // Trace is the most detailed level, so lines that a normal run would leave out are searched as
  // well.
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Trace)},
                        &captured);
  TestHttpServer server(HttpAnswer{.status = 400, .body = R"({"err_msg":"bad"})"});
  auto state = state_for(server);
  ipc::test::RunningShell shell(
      std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()),
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
      [state](const platform::AppHandle& app) { app.manage(std::const_pointer_cast<ByokState>(state)); });
  ASSERT_TRUE(shell.call("byok_set", {{"provider", "Deepgram"}, {"key", kKeyTestKey}}).has_value());
  ASSERT_TRUE(shell.call("byok_get_status", {{"provider", "Deepgram"}}).has_value());
  // With a null candidate the key comes from the store, and the next call passes it from the page.
  // Both ways are searched for leaks.
  ASSERT_TRUE(shell.call("byok_test", {{"provider", "Deepgram"}, {"candidate", nullptr}}).has_value());
  ASSERT_TRUE(shell.call("byok_test", {{"provider", "OpenAI"}, {"candidate", kKeyTestKey}}).has_value());
  // The failing set follows last, because an error path could log its arguments.
  memory->fail_with("Platform secure storage failure: Windows error code 5");
  ASSERT_FALSE(shell.call("byok_set", {{"provider", "Deepgram"}, {"key", kKeyTestKey}}).has_value());
  // Shows that the capture worked; on an empty text the search for the key would pass without
  // proving anything.
  EXPECT_THAT(captured, HasSubstr("key test Deepgram: HTTP 400"));
  // Searches for the tail only, so a line that shows a shortened key is found too.
  EXPECT_THAT(captured, Not(HasSubstr("KEY-4711")));
  // Installs a log without the capture, since `captured` ends with this function.
  log::install_for_test(log::Options{.colour = false});
}

}  // namespace
}  // namespace nuvek::workflows
