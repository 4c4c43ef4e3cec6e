// The cloud recogniser against a scripted TLS WebSocket server on 127.0.0.1.
#include "audio/wav.hpp"
#include "log/log.hpp"
#include "runtime/guard.hpp"
#include "runtime/runtime.hpp"
#include "stt/server.hpp"
#include "stt/ws.hpp"
#include "test_pki.hpp"
#include "ws_test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace nuvek::stt {
namespace {

using namespace std::chrono_literals;
using nuvek::stt::test_support::ServerOptions;
using nuvek::stt::test_support::SessionRecord;
using nuvek::stt::test_support::Stall;
using nuvek::stt::test_support::Step;
using nuvek::stt::test_support::TestPki;
using nuvek::stt::test_support::TestWsServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The literal is checked both ways: the auth message must carry it exactly, while upgrade headers,
// error texts and the captured log are searched for it as a substring and must not contain it.
constexpr const char* kToken = "tok-3f9c-secret";
// Scripts send this after reading the auth message, which lets the client go on to the transcribe
// request and the WAV. Sent a second time after the upload it counts as one more message to
// ignore.
const char* kAuthOk = R"({"type":"auth_ok","streaming_upload_enabled":true})";

// Stands in for the signed-in user. Besides handing out the token it records refusals, so a test
// can tell a failure that signs the user out from one that leaves the token alone.
class FakeTokenSource final : public auth::TokenSource {
 public:
  explicit FakeTokenSource(std::optional<std::string> token) : token_(std::move(token)) {}
  std::optional<std::string> token() const override { return token_; }
  bool is_valid() const override { return token_.has_value(); }
  // Stores the refused token before raising the counter, so a reader that sees the new count also
  // sees the matching string. The method is const in the interface, hence the mutable fields.
  void on_unauthorized(std::string_view refused) const override {
    last_refused_ = std::string(refused);
    ++unauthorized_;
  }
  int unauthorized() const { return unauthorized_.load(); }
  const std::string& last_refused() const { return last_refused_; }

 private:
  std::optional<std::string> token_;
  // Atomic because the report comes from the session's code, which may run on a runtime thread,
  // while the test thread reads the count.
  mutable std::atomic<int> unauthorized_{0};
  mutable std::string last_refused_;
};

// Built on the first call and then shared by the tests of the process. The servers and the
// client's extra root must use the same set, because the handshake succeeds only if the root in
// the config signed the server's certificate.
const TestPki& pki() {
  static const TestPki p = test_support::make_test_pki();
  return p;
}

// Gives 1600 samples in a repeating ramp from -1000 to 999, with the two extremes of int16_t put
// in front. The subtraction is done in size_t and wraps for small values; the cast brings the sign
// back, so i = 2 gives 74 - 1000 = -926.
std::vector<int16_t> server_stt_some_samples() {
  std::vector<int16_t> s(1600);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  s[0] = -32768;
  s[1] = 32767;
  return s;
}

// The messages of a session that got as far as the upload.
std::vector<Step> through_upload() { return {Step::read(), Step::text(kAuthOk), Step::read(), Step::read()}; }
// Takes the head by value, so the steps of through_upload() can be extended in place without
// touching another script. The tail starts where the server has read the auth message, the
// transcribe request and the WAV, in that order.
std::vector<Step> then(std::vector<Step> head, std::initializer_list<Step> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each test starts a scripted server, builds a config pointing at it with config_for, calls run,
// and then compares the result with what the server recorded and what the token source was told.
// GoogleTest creates a fresh fixture per test, so refusal counts start at zero.
class ServerSttTest : public ::testing::Test {
 protected:
  ServerSttConfig config_for(const TestWsServer& server) { return config_for(server.url(), pki().ca_pem); }
  // Copies the tokens pointer as it is at this moment. A test that wants another token source has
  // to replace the member before it calls this.
  ServerSttConfig config_for(std::string url, std::string trusted_ca_pem) {
    ServerSttConfig c;
    c.token_source = tokens;
    c.endpoint = std::move(url);
    c.trust.extra_roots_pem = {std::move(trusted_ca_pem)};
    return c;
  }

  SttResult<Transcript> run(ServerSttConfig config, std::optional<std::string> provider = std::nullopt,
                            std::optional<std::string> model = std::nullopt) {
    // Blocks the test thread until the whole session has ended, so the token source and any
    // counters can be read right after it returns.
    return rt.block_on(transcribe_via_server(std::move(provider), std::move(model), std::move(config), samples));
  }

  std::shared_ptr<FakeTokenSource> tokens = std::make_shared<FakeTokenSource>(kToken);
  std::vector<int16_t> samples = server_stt_some_samples();
  // Declared last and therefore destroyed first, while the token source and the samples that its
  // tasks may use still exist.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(ServerSttTest, SuccessfulSessionSendsAuthRequestAndWavAndReturnsTheResult) {
  TestWsServer server(ServerOptions{
      pki(), then(through_upload(), {Step::text(R"({"type":"result","text":"Hallo Welt","raw_text":"hallo welt"})")})});
  auto config = config_for(server);
  // Both are atomic because the hint callback is expected to run on a blocking thread while the
  // test thread reads them later.
  std::atomic<int> hint_calls{0};
  std::atomic<bool> hint_on_worker{false};
  // The hint reads the workflow from the database: it is read on the blocking pool, not on the session's worker.
  config.blocking = rt.blocking_executor();
  config.language_hint_source = [&] {
    ++hint_calls;
    // The flag is only ever set, not cleared, so a single call on a worker is enough to fail the
    // check below.
    if (runtime::on_worker_thread()) hint_on_worker = true;
    return domain::language_hint(domain::Language::German);
  };

  auto result = run(config, "deepgram", "nova-3");

  // Stops here on failure, since the next line dereferences the result; the streamed text shows
  // which step of the session failed.
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (Transcript{"Hallo Welt", "server-ws (deepgram/nova-3)", "hallo welt"}));
  EXPECT_EQ(tokens->unauthorized(), 0);
  EXPECT_EQ(hint_calls.load(), 1);
  EXPECT_FALSE(hint_on_worker.load());

  SessionRecord rec = server.wait_session();
  ASSERT_TRUE(rec.finished);
  EXPECT_EQ(rec.target, "/v1/ws");
  // The token belongs in the first WebSocket message alone. Looking through the values as well as
  // the names catches a token placed in some other header or in a subprotocol.
  for (const auto& [name, value] : rec.headers) {
    EXPECT_NE(name, "authorization");
    EXPECT_NE(name, "user-agent");
    EXPECT_THAT(value, ::testing::Not(HasSubstr(kToken))) << name;
  }
  ASSERT_EQ(rec.messages.size(), 3u);
  EXPECT_FALSE(rec.messages[0].binary);
  // Compared as a whole string, so key order and the app version are part of the expectation: a
  // change to either in the client has to be repeated here.
  EXPECT_EQ(rec.messages[0].data, std::string(R"({"type":"auth","token":")") + kToken + R"(","platform":")" +
                                      std::string(desktop_platform()) + R"(","app_version":"3.0.0-dev.0"})");
  EXPECT_FALSE(rec.messages[1].binary);
  // The German hint shows up twice, as main_language and as the single entry of languages. The
  // tone, the target language and the empty dictionary come from the config's defaults, as the
  // test sets none of them.
  EXPECT_EQ(rec.messages[1].data,
            R"({"type":"transcribe","audio_format":"wav","main_language":"de","languages":["de"],"tone":"none",)"
            R"("target_language":"en","dictionary":[],"provider":"deepgram","model":"nova-3"})");
  EXPECT_TRUE(rec.messages[2].binary);
  auto wav = audio::encode_wav(samples);
  ASSERT_TRUE(wav.has_value());
  // The binary message must be exactly one complete WAV file, header included. With 1600 samples
  // that is 44 + 2 * 1600 = 3244 bytes, and the size check below would notice if encode_wav itself
  // changed its layout.
  EXPECT_EQ(rec.messages[2].data, std::string(wav->begin(), wav->end()));
  EXPECT_EQ(rec.messages[2].data.size(), 44u + 2 * samples.size());
  // The connection is dropped, never closed by the client.
  EXPECT_FALSE(rec.client_sent_close);
  // One recording uses one connection; a silent reconnect or a second attempt would show up here.
  EXPECT_EQ(server.connections(), 1u);
}

// One combination of missing keys, with the label the transcript must carry and the way the
// request must end. The case with both keys present is covered by the successful session above.
struct LabelCase {
  std::optional<std::string> provider, model;
  std::string label;
  std::string request_tail;  // the end of the transcribe message
  friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.label; }
};

class ServerSttLabelTest : public ServerSttTest, public ::testing::WithParamInterface<LabelCase> {};

// An absent key must be missing from the JSON, not sent as null or as an empty string. The
// fixture's config has no language hint source, which is why the request starts with "auto" and an
// empty language list.
TEST_P(ServerSttLabelTest, AbsentProviderOrModelIsLeftOutOfTheRequest) {
  const auto& c = GetParam();
  // The result carries neither text nor raw_text. That is not an error: the transcript gets an
  // empty text and no raw text.
  TestWsServer server(ServerOptions{pki(), then(through_upload(), {Step::text(R"({"type":"result"})")})});
  auto result = run(config_for(server), c.provider, c.model);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (Transcript{"", c.label, std::nullopt}));
  auto rec = server.wait_session();
  ASSERT_EQ(rec.messages.size(), 3u);
  EXPECT_THAT(rec.messages[1].data,
              StartsWith(R"({"type":"transcribe","audio_format":"wav","main_language":"auto","languages":[],)"));
  // The tail includes the closing brace, so a key written after the expected ones fails the match.
  // For the case without both keys the message has to end right after the empty dictionary.
  EXPECT_THAT(rec.messages[1].data, EndsWith(c.request_tail));
}

INSTANTIATE_TEST_SUITE_P(Keys, ServerSttLabelTest,
                         ::testing::Values(LabelCase{std::nullopt, std::nullopt, "server-ws", R"("dictionary":[]})"},
                                           LabelCase{"openai", std::nullopt, "server-ws (openai)",
                                                     R"("dictionary":[],"provider":"openai"})"},
                                           LabelCase{std::nullopt, "whisper-1", "server-ws (whisper-1)",
                                                     R"("dictionary":[],"model":"whisper-1"})"}));

// After the upload the client waits for a result, an error or a close and skips what else it
// understands: a repeated auth_ok, an unknown type, binary data, ping and pong. The same ping,
// pong and binary messages before auth_ok end the session, as the failure cases show. A raw_text
// of null is read as absent.
TEST_F(ServerSttTest, MessagesAfterTheUploadThatAreNotTheResultAreIgnored) {
  TestWsServer server(ServerOptions{
      pki(), then(through_upload(),
                  {Step::text(kAuthOk), Step::text(R"({"type":"progress","pct":50})"), Step::binary("\x01\x02"),
                   Step::ping("p"), Step::pong("q"), Step::text(R"({"type":"result","text":"ok","raw_text":null})")})});
  auto result = run(config_for(server));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (Transcript{"ok", "server-ws", std::nullopt}));
}

// The script has five pauses of 400 ms, so the result comes about 2000 ms after the upload. A
// limit of 1200 ms counted from the upload alone would run out first; the test passes because the
// messages in between start the wait again.
TEST_F(ServerSttTest, EveryIgnoredMessageRestartsTheReplyLimit) {
  // Each gap is well inside the limit, their sum well beyond it.
  TestWsServer server(ServerOptions{
      pki(), then(through_upload(),
                  {Step::pause_for(400ms), Step::ping(), Step::pause_for(400ms), Step::text(R"({"type":"progress"})"),
                   Step::pause_for(400ms), Step::binary("x"), Step::pause_for(400ms), Step::pong(),
                   Step::pause_for(400ms), Step::text(R"({"type":"result","text":"late"})")})});
  auto config = config_for(server);
  // Three times a single gap, which leaves a slow machine about 800 ms of slack per message, yet
  // below the 2000 ms total.
  config.reply_timeout = 1200ms;
  auto result = run(config);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "late");
}

// Repeats the piece n times, so n counts pieces and not bytes. In UTF-8 "é" takes two bytes and
// "€" three, which matters for the cut-off sizes in the failure table.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One script that ends in an error. The expected text is split in two where the JSON parser's own
// wording stands in the middle, so that wording is not pinned down. In the cases with long texts
// the two parts overlap, and the suffix adds the marker.
struct FailureCase {
  std::string name;
  std::vector<Step> script;
  std::string text_prefix;  // of the error's display text
  std::string text_suffix;
  bool signs_out = false;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ServerSttFailureTest : public ServerSttTest, public ::testing::WithParamInterface<FailureCase> {};

// Each script fails at a different point, yet the error kind stays Server, and the token source
// hears of it at most once. The token given to on_unauthorized must be the one the session used,
// so that the owner can tell which token was refused.
TEST_P(ServerSttFailureTest, ErrorTextAndSignOut) {
  const auto& c = GetParam();
  TestWsServer server(ServerOptions{pki(), c.script});
  auto result = run(config_for(server), "deepgram", "nova-3");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SttError::Kind::Server);
  EXPECT_THAT(result.error().display(), StartsWith(c.text_prefix));
  EXPECT_THAT(result.error().display(), EndsWith(c.text_suffix));
  // The error text quotes what the server sent and is shown to others, so the token must not slip
  // into it.
  EXPECT_THAT(result.error().display(), ::testing::Not(HasSubstr(kToken)));
  EXPECT_EQ(tokens->unauthorized(), c.signs_out ? 1 : 0);
  if (c.signs_out) {
    EXPECT_EQ(tokens->last_refused(), kToken);
  }
  auto rec = server.wait_session();
  EXPECT_TRUE(rec.finished);
  EXPECT_FALSE(rec.client_sent_close);  // a failed session is dropped, never closed by the client
}

// Grouped by whether auth_ok was sent, because the same event reads differently on each side: an
// error message signs out before it but not after the upload, while close code 4001 signs out in
// both. Worked cut-off: LongResultBeforeAuth is 25 bytes of JSON, 2000 bytes of "é" and 2 closing
// bytes, 2027 in all. Of the 1024 allowed, 999 remain after the opening, which fit 499 whole
// characters, so 1023 bytes are kept and 1004 are counted as left out.
const std::vector<FailureCase> kFailures = {
    // Before "auth_ok": only an explicit verdict on the token signs out.
    {"AuthErrorReply",
     {Step::read(), Step::text(R"({"type":"error","message":"invalid token"})")},
     "server stt: auth failed: invalid token",
     "",
     true},
    {"Close4001BeforeAuth",
     {Step::read(), Step::close(4001, "token expired")},
     "server stt: auth failed: close: 4001 token expired",
     "",
     true},
    {"OtherCloseBeforeAuth",
     {Step::read(), Step::close(1011, "restarting")},
     "server stt: auth failed: close: 1011 restarting",
     "",
     false},
    {"GoingAwayBeforeAuth", {Step::read(), Step::close(1001)}, "server stt: auth failed: close: 1001 ", "", false},
    {"CloseWithoutPayloadBeforeAuth",
     {Step::read(), Step::close_without_payload()},
     "server stt: auth failed: close (no frame)",
     "",
     false},
    {"StreamEndsBeforeAuth",
     {Step::read(), Step::drop()},
     "server stt: auth failed: stream closed before auth reply",
     "",
     false},
    {"ResultBeforeAuth",
     {Step::read(), Step::text(R"({"type":"result","text":"x"})")},
     R"(server stt: auth failed: unexpected pre-auth frame: {"type":"result","text":"x"})",
     "",
     false},
    {"UnknownKindBeforeAuth",
     {Step::read(), Step::text(R"({"type":"hello"})")},
     R"(server stt: auth failed: unexpected pre-auth frame: {"type":"hello"})",
     "",
     false},
    {"PingBeforeAuth",
     {Step::read(), Step::ping("hi")},
     "server stt: auth failed: unexpected pre-auth message kind: Ping([104, 105])",
     "",
     false},
    {"PongBeforeAuth",
     {Step::read(), Step::pong()},
     "server stt: auth failed: unexpected pre-auth message kind: Pong([])",
     "",
     false},
    {"BinaryBeforeAuth",
     {Step::read(), Step::binary(std::string("\x01\x02", 2))},
     "server stt: auth failed: unexpected pre-auth message kind: Binary([1, 2])",
     "",
     false},
    {"NotJsonBeforeAuth", {Step::read(), Step::text("auth_ok")}, "server stt: ws invalid JSON: ", ": auth_ok", false},
    {"ErrorWithoutMessageBeforeAuth",
     {Step::read(), Step::text(R"({"type":"error"})")},
     "server stt: ws invalid JSON: missing field `message`: {\"type\":\"error\"}",
     "",
     false},
    {"TypeNotAStringBeforeAuth",
     {Step::read(), Step::text(R"({"type":7})")},
     "server stt: ws invalid JSON: ",
     R"(: {"type":7})",
     false},
    // A peer's text is quoted up to the bound of 1024 bytes, never cut inside a character, and the marker counts
    // the bytes left out.
    {"LongResultBeforeAuth",
     {Step::read(), Step::text(R"({"type":"result","text":")" + repeat("é", 1000) + "\"}")},
     "server stt: auth failed: unexpected pre-auth frame: {\"type\":\"result\",\"text\":\"" + repeat("é", 499) +
         " \u2026 [1004 more bytes]",
     "\"text\":\"" + repeat("é", 499) + " \u2026 [1004 more bytes]",
     false},
    {"LongNotJsonBeforeAuth",
     {Step::read(), Step::text(repeat("€", 1000))},
     "server stt: ws invalid JSON: ",
     ": " + repeat("€", 341) + " \u2026 [1977 more bytes]",
     false},
    {"LongAuthErrorReply",
     {Step::read(), Step::text(R"({"type":"error","message":")" + repeat("m", 100'000) + "\"}")},
     "server stt: auth failed: " + repeat("m", 1024),
     "auth failed: " + repeat("m", 1024) + " \u2026 [98976 more bytes]",
     true},
    // After the upload: only the unauthorised close signs out.
    {"Close4001AfterUpload", then(through_upload(), {Step::close(4001)}),
     "server stt: ws closed unexpectedly: code=4001 reason=None", "", true},
    {"ErrorAfterUpload", then(through_upload(), {Step::text(R"({"type":"error","message":"invalid token"})")}),
     "server stt: server error: invalid token", "", false},
    {"LongErrorAfterUpload",
     then(through_upload(), {Step::text(R"({"type":"error","message":")" + repeat("é", 100'000) + "\"}")}),
     "server stt: server error: " + repeat("é", 512),
     "server error: " + repeat("é", 512) + " \u2026 [198976 more bytes]", false},
    {"NormalCloseAfterUpload", then(through_upload(), {Step::close(1000)}),
     "server stt: ws closed unexpectedly: code=1000 reason=None", "", false},
    {"CloseWithReasonAfterUpload", then(through_upload(), {Step::close(1011, "bad \"wav\"\n")}),
     R"(server stt: ws closed unexpectedly: code=1011 reason=Some("bad \"wav\"\n"))", "", false},
    {"CloseWithoutPayloadAfterUpload", then(through_upload(), {Step::close_without_payload()}),
     "server stt: ws closed unexpectedly: code=0 reason=None", "", false},
    {"StreamEndsAfterUpload", then(through_upload(), {Step::drop()}),
     "server stt: ws closed unexpectedly: code=0 reason=None", "", false},
    {"NotJsonAfterUpload", then(through_upload(), {Step::text("{\"type\":")}),
     "server stt: ws invalid JSON: ", ": {\"type\":", false},
    {"LongNotJsonAfterUpload", then(through_upload(), {Step::text("{" + repeat("a", 2000))}),
     "server stt: ws invalid JSON: ", ": {" + repeat("a", 1023) + " \u2026 [977 more bytes]", false},
    {"ResultTextNotAStringAfterUpload", then(through_upload(), {Step::text(R"({"type":"result","text":5})")}),
     "server stt: ws invalid JSON: ", R"(: {"type":"result","text":5})", false},
};

// The name becomes part of the GoogleTest test name, so it must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scripted, ServerSttFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return info.param.name; });

// The stall picks the limit under test: with Stall::None the script falls silent and the reply
// limit runs out, otherwise the server stops during connection setup and the connect limit does.
struct TimeoutCase {
  std::string name;
  Stall stall;
  std::vector<Step> script;
  std::string text;
  friend void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
};

class ServerSttTimeoutTest : public ServerSttTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Running out of time says nothing about the token, so no refusal may be reported. A server whose
// script has ended keeps the connection open, which is what makes the client time out; ending the
// stream takes an explicit Step::drop().
TEST_P(ServerSttTimeoutTest, LimitRunsOutWithoutSigningOut) {
  const auto& c = GetParam();
  TestWsServer server(ServerOptions{pki(), c.script, c.stall});
  auto config = config_for(server);
  // Only the limit under test is short, so that a slow machine cannot run out of the other one.
  if (c.stall == Stall::None)
    config.reply_timeout = 300ms;
  else
    config.connect_timeout = 300ms;
  auto result = run(config);
  ASSERT_FALSE(result.has_value());
  // Compared in full, because the text is what tells a missing auth reply from a missing result:
  // both run under reply_timeout.
  EXPECT_EQ(result.error().display(), c.text);
  EXPECT_EQ(tokens->unauthorized(), 0);
  // The client went away, which ended the server's session.
  EXPECT_TRUE(server.wait_session().finished);
}

// The first two cases expect the same text, since one connect limit spans the TLS handshake and
// the WebSocket upgrade. Their scripts are empty because the session does not get as far as a
// message.
INSTANTIATE_TEST_SUITE_P(
    Limits, ServerSttTimeoutTest,
    ::testing::Values(
        TimeoutCase{"TlsNeverAnswered", Stall::BeforeTls, {}, "server stt: ws connect: connect timed out"},
        TimeoutCase{"UpgradeNeverAnswered", Stall::BeforeUpgrade, {}, "server stt: ws connect: connect timed out"},
        TimeoutCase{"AuthNeverAnswered", Stall::None, {Step::read()}, "server stt: ws recv: auth reply timed out"},
        TimeoutCase{"ResultNeverSent", Stall::None, through_upload(), "server stt: ws recv: server idle timeout"}),
    [](const auto& info) { return info.param.name; });

// The token is looked up before anything is opened, so the server must count zero connections.
// Nothing was refused either, so on_unauthorized stays uncalled.
TEST_F(ServerSttTest, SignedOutOpensNoConnection) {
  TestWsServer server(ServerOptions{pki(), {}});
  // Has to come before config_for, which copies the pointer into the config.
  tokens = std::make_shared<FakeTokenSource>(std::nullopt);
  auto result = run(config_for(server));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "server stt: auth failed: no session token");
  EXPECT_EQ(tokens->unauthorized(), 0);
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ServerSttTest, ServerThatIsNotTrustedIsRefused) {
  // Signed by an authority the client does not know.
  TestWsServer stranger(ServerOptions{test_support::make_test_pki(), {Step::read(), Step::text(kAuthOk)}});
  // Signed by a trusted authority, but for other names.
  auto other_names = test_support::make_test_pki({.ips = {"127.0.0.2"}, .dns = {"elsewhere.invalid"}});
  TestWsServer misnamed(ServerOptions{other_names, {Step::read(), Step::text(kAuthOk)}});
  // The config is copied per turn, as the elements of a braced list are const and run takes its
  // config by value.
  for (auto config : {config_for(stranger), config_for(misnamed.url(), other_names.ca_pem)}) {
    auto result = run(config);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().display(), StartsWith("server stt: ws connect: tls handshake: "));
    EXPECT_THAT(result.error().display(), HasSubstr("certificate verify failed"));
  }
  // The auth message carries the token, so it must not go out before the server has proved who it
  // is. An empty record shows that the handshake stopped the session first.
  EXPECT_EQ(stranger.wait_session().messages.size(), 0u);
  EXPECT_EQ(misnamed.wait_session().messages.size(), 0u);
  EXPECT_EQ(tokens->unauthorized(), 0);
}

// Both failures happen before TLS: one because nothing listens on the port, the other because the
// scheme is rejected.
TEST_F(ServerSttTest, ConnectFailuresCarryTheClientsText) {
  auto config =
      config_for("wss://127.0.0.1:" + std::to_string(test_support::unused_local_port()) + "/v1/ws", pki().ca_pem);
  auto refused = run(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().display(), StartsWith("server stt: ws connect: tcp connect: "));

  // The prefix differs from "tcp connect" above, which shows that the scheme is checked before a
  // connection is tried. The config can be reused because run received a copy.
  config.endpoint = "ws://127.0.0.1:1/v1/ws";  // an unencrypted address is never spoken to
  auto plain = run(config);
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().display(), StartsWith("server stt: ws connect: unsupported address"));
  EXPECT_EQ(tokens->unauthorized(), 0);
}

// Runs one accepted and one refused session with the log at its most detailed level, since the
// refusal path also handles the token.
TEST_F(ServerSttTest, TokenNeverReachesTheLog) {
  std::string captured;
  log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Trace)}, &captured);
  {
    TestWsServer ok(ServerOptions{pki(), then(through_upload(), {Step::text(R"({"type":"result","text":"x"})")})});
    EXPECT_TRUE(run(config_for(ok)).has_value());
  }
  {
    TestWsServer rejecting(ServerOptions{pki(), {Step::read(), Step::close(4001, "bad")}});
    EXPECT_FALSE(run(config_for(rejecting)).has_value());
  }
  // Installs a logger without the capture before the string is read, and before it goes out of
  // scope while the logger still points to it.
  log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Info)});
  // Proves that the capture worked; with nothing captured, the check for the token would pass
  // without testing anything.
  EXPECT_THAT(captured, HasSubstr("ws session open"));
  EXPECT_THAT(captured, ::testing::Not(HasSubstr(kToken)));
}

// The server reads the auth message and then stays silent, so the task is suspended inside the
// session when the abort arrives. The abort must end it there and release the connection, without
// reporting the token as refused.
TEST_F(ServerSttTest, AbortingTheTaskDropsTheConnection) {
  TestWsServer server(ServerOptions{pki(), {Step::read()}});
  auto config = config_for(server);
  std::atomic<bool> ended{false};
  // The lambda captures the config, the flag and the fixture by reference, so the task has to be
  // joined before this function returns.
  auto task = rt.spawn("dictation", [&]() -> boost::asio::awaitable<void> {
    auto transcribing = transcribe_via_server(std::nullopt, std::nullopt, config, samples);
    auto r = co_await std::move(transcribing);
    (void)r;
    // Reached only if the session returns normally, with a result or an error; an aborted task
    // does not get past the co_await.
    ended = true;
  });
  // Waits until the auth message has arrived, so that the abort hits an open session and not a
  // task that has yet to start.
  ASSERT_TRUE(server.wait_messages(1));
  task.abort();
  // The abort only asks the task to stop; the join waits until it has, which makes the flag below
  // final.
  task.blocking_join();
  EXPECT_FALSE(ended.load());
  // The server's session can finish only once its peer is gone, so this confirms that the socket
  // was closed along with the task.
  EXPECT_TRUE(server.wait_session().finished);
  EXPECT_EQ(tokens->unauthorized(), 0);
}

}  // namespace
}  // namespace nuvek::stt
