// The recogniser's shared types and the cloud session's messages and error texts.
#include "runtime/runtime.hpp"
#include "stt/engine.hpp"
#include "stt/server.hpp"
#include "stt/ws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::stt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Pins the exact wording, since each kind of error puts its own prefix before the detail. An empty
// transcript instead names its source at the end.
TEST(SttErrorTest, DisplayPrefixes) {
  EXPECT_EQ(SttError::server("wav encode: too long").display(), "server stt: wav encode: too long");
  EXPECT_EQ(SttError::local_model_not_ready("no profile").display(), "local model not ready: no profile");
  EXPECT_EQ(SttError::local_inference("oom").display(), "local inference: oom");
  EXPECT_EQ(SttError::empty_transcript("server-ws").display(), "empty transcript from server-ws");
  EXPECT_EQ(to_string(SttPrecision::Fp32), "fp32");
  EXPECT_EQ(to_string(SttPrecision::NotApplicable), "n/a");
  EXPECT_EQ(to_string(SttPrecision::Unknown), "unknown");
}

// g++ 12 at -O3 takes the destruction of the prepared recogniser's label, at the end of the test, for reads of
// uninitialised memory (a false alarm inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(SttEngineTest, TranscribePreparedReturnsTheRecognisersResultUnchanged) {
  // Answers with the number of samples as text, so three samples give "3" and the test can tell
  // that they arrived. Empty input takes the error path, which lets one recogniser cover both
  // outcomes.
  struct Echo final : PreparedStt {
    asio::awaitable<SttResult<Transcript>> transcribe(Samples samples) override {
      if (samples.empty()) co_return std::unexpected(SttError::local_inference("nothing"));
      co_return Transcript{std::to_string(samples.size()), "echo", std::nullopt};
    }
  };
  PreparedRecogniser prepared{{"echo", SttPrecision::NotApplicable}, std::make_shared<Echo>()};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::vector<int16_t> three{1, 2, 3};
  auto ok = rt.block_on(transcribe_prepared(prepared, three));
  EXPECT_EQ(ok, (Transcript{"3", "echo", std::nullopt}));
  // The error must come back equal to the one Echo made, with no extra wrapping or prefix.
  auto failed = rt.block_on(transcribe_prepared(prepared, Samples{}));
  EXPECT_EQ(failed, std::unexpected(SttError::local_inference("nothing")));
}

#pragma GCC diagnostic pop

// The texts are compared whole. A close reports its code and an optional reason: a missing one
// reads None, a present one is quoted inside Some(...).
TEST(WsErrorTest, Texts) {
  EXPECT_EQ(WsError::connect("connect timed out").text(), "ws connect: connect timed out");
  EXPECT_EQ(WsError::send("broken pipe").text(), "ws send: broken pipe");
  EXPECT_EQ(WsError::recv("server idle timeout").text(), "ws recv: server idle timeout");
  EXPECT_EQ(WsError::invalid_json("x: y").text(), "ws invalid JSON: x: y");
  EXPECT_EQ(WsError::server("busy").text(), "server error: busy");
  EXPECT_EQ(WsError::auth_failed("no session token").text(), "auth failed: no session token");
  EXPECT_EQ(WsError::closed(4001, std::nullopt).text(), "ws closed unexpectedly: code=4001 reason=None");
  EXPECT_EQ(WsError::closed(1011, std::string("a\"b\\c\td\x01")).text(),
            R"(ws closed unexpectedly: code=1011 reason=Some("a\"b\\c\td\u{1}"))");
}

// Close code 4001 and an explicit auth rejection count as the server refusing the session. A
// normal close (1000), a stream that ends before the auth reply and a timeout do not, although
// authentication did not complete in the last two.
TEST(WsErrorTest, OnlyExplicitRejectionsEndTheSession) {
  EXPECT_TRUE(WsError::closed(4001, std::nullopt).rejects_session());
  EXPECT_TRUE(WsError::auth_rejected("bad").rejects_session());
  EXPECT_FALSE(WsError::closed(1000, std::nullopt).rejects_session());
  EXPECT_FALSE(WsError::auth_failed("stream closed before auth reply").rejects_session());
  EXPECT_FALSE(WsError::recv("auth reply timed out").rejects_session());
}

TEST(MessagesTest, ClientMessagesAreCompactAndOrdered) {
  AuthMessage auth{"t\"k", "windows-desktop", "3.0.0-dev.0"};
  // Compares the whole string, so field order, the absence of spaces and the escaping of the quote
  // inside the token are all fixed.
  EXPECT_EQ(auth.to_json(),
            R"({"type":"auth","token":"t\"k","platform":"windows-desktop","app_version":"3.0.0-dev.0"})");
  // for_token takes only the token and fills in platform and version itself.
  auto built = AuthMessage::for_token("tok");
  EXPECT_EQ(built.platform, desktop_platform());
  EXPECT_EQ(built.app_version, "3.0.0-dev.0");

  // Only language, language list, provider and model are given; tone, target language and
  // dictionary must still appear, with their defaults "none", "en" and an empty list.
  TranscribeMessage req{"fr", {"fr"}, "elevenlabs", "scribe_v2"};
  EXPECT_EQ(req.to_json(), R"({"type":"transcribe","audio_format":"wav","main_language":"fr","languages":["fr"],)"
                           R"("tone":"none","target_language":"en","dictionary":[],"provider":"elevenlabs",)"
                           R"("model":"scribe_v2"})");
}

TEST(MessagesTest, UnserialisableTokenFailsWithoutShowingIt) {
  // The bytes 0xff and 0xfe can't occur in UTF-8, so the token has no valid JSON form.
  AuthMessage auth{"secret\xff\xfe", "windows-desktop", "3.0.0-dev.0"};
  auto json = auth.to_json();
  ASSERT_FALSE(json.has_value());
  EXPECT_THAT(json.error(), Not(HasSubstr("secret")));
  // The offending byte must not show up in hexadecimal either, in upper or lower case, because it
  // is part of the token.
  EXPECT_THAT(json.error(), Not(HasSubstr("FF")));
  EXPECT_THAT(json.error(), Not(HasSubstr("ff")));
}

TEST(MessagesTest, ServerMessageParsing) {
  // The unknown field "extra" is ignored, and the missing upload flag reads as false.
  auto ok = ServerMessage::parse(R"({"type":"auth_ok","extra":[1]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->kind, ServerMessage::Kind::AuthOk);
  EXPECT_FALSE(ok->streaming_upload_enabled);
  EXPECT_TRUE(ServerMessage::parse(R"({"type":"auth_ok","streaming_upload_enabled":true})")->streaming_upload_enabled);

  auto result = ServerMessage::parse(R"({"type":"result","text":"hi","raw_text":"Hi"})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, ServerMessage::Kind::Transcription);
  EXPECT_EQ(result->text, "hi");
  EXPECT_EQ(result->raw_text, "Hi");
  // A null raw_text counts as absent, while a null text is refused in the list below.
  EXPECT_EQ(ServerMessage::parse(R"({"type":"result","raw_text":null})")->raw_text, std::nullopt);
  EXPECT_EQ(ServerMessage::parse(R"({"type":"error","message":"m"})")->message, "m");
  // An unknown type is accepted as Unknown, and its other fields aren't checked: text is a number
  // here.
  EXPECT_EQ(ServerMessage::parse(R"({"type":"whatever","text":5})")->kind, ServerMessage::Kind::Unknown);

  // Each entry breaks one rule: not JSON, not an object, a missing or null type, a required field
  // that is absent, or a field of the wrong type. The number 1e400 is too large for a double, and
  // it spoils the whole message even though nothing here reads "confidence".
  for (const char* bad : {"", "[]", R"({"kind":"auth_ok"})", R"({"type":null})", R"({"type":"error"})",
                          R"({"type":"error","message":1})", R"({"type":"auth_ok","streaming_upload_enabled":"yes"})",
                          R"({"type":"result","text":null})", R"({"type":"result","raw_text":3})", "{\"type\":\"x\"",
                          // well-formed, but a number beyond every number type
                          "223736E88223", R"({"type":"result","text":"hi","confidence":1e400})"})
    EXPECT_FALSE(ServerMessage::parse(bad).has_value()) << bad;
  EXPECT_EQ(ServerMessage::parse("223736E88223").error(), "not valid JSON: number out of range");
  // Positions count from 1, and input that ends too early is reported one past its last byte: the
  // eight bytes of {"type": give byte 9.
  EXPECT_EQ(ServerMessage::parse("").error(), "not valid JSON at byte 1");
  EXPECT_EQ(ServerMessage::parse("{\"type\":").error(), "not valid JSON at byte 9");
  // A key named twice is refused, not read as its last value.
  EXPECT_EQ(ServerMessage::parse(R"({"type":"result","text":"first","text":"second"})").error(),
            "duplicate field `text`");
  // The repeated key is reported even though the last type, taken alone, would make a valid
  // result.
  EXPECT_EQ(ServerMessage::parse(R"({"type":"error","type":"result","text":"x"})").error(), "duplicate field `type`");
}

// https turns into wss and http into ws, a port is kept, and a trailing slash doesn't lead to a
// double slash before v1/ws. The built-in address is checked only by its scheme and path.
TEST(EndpointTest, DerivedFromTheBaseAddress) {
  EXPECT_EQ(ws_endpoint_for("https://api.example.invalid"), "wss://api.example.invalid/v1/ws");
  EXPECT_EQ(ws_endpoint_for("https://api.example.invalid:8443/"), "wss://api.example.invalid:8443/v1/ws");
  EXPECT_EQ(ws_endpoint_for("http://localhost:8080"), "ws://localhost:8080/v1/ws");
  EXPECT_THAT(default_ws_endpoint(), ::testing::StartsWith("wss://"));
  EXPECT_THAT(default_ws_endpoint(), ::testing::EndsWith("/v1/ws"));
  EXPECT_EQ(ServerSttConfig{}.endpoint, default_ws_endpoint());
  EXPECT_EQ(ServerSttConfig{}.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(ServerSttConfig{}.reply_timeout, std::chrono::seconds(60));
}

}  // namespace
}  // namespace nuvek::stt
