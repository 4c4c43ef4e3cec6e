// The own-key recognisers against a recording HTTP server on 127.0.0.1.
#include "audio/wav.hpp"
#include "http_test_server.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "stt/byok.hpp"
#include "test_pki.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace nuvek::stt {
namespace {

using namespace std::chrono_literals;
using domain::ProviderId;
using domain::ProviderKind;
using test_support::HttpAnswer;
using test_support::RecordedRequest;
using test_support::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the OpenAI, Deepgram and ElevenLabs recognisers against a local server that gives a
// scripted answer and records what it receives. The fixture builds an engine from a provider, a
// base address and a transport, run() waits for its transcription, and the test then compares the
// transcript or error and often the recorded requests. The cases go from request shape and reply
// decoding to failures, cancelling, redirects, secrecy of the key and TLS. The last tests cover
// the factory, which builds an engine from a stored key, and the default addresses.
constexpr const char* kKey = "sk-live-7Qe9-secret-key";

// The samples are the same on each call, so the upload a test expects can be built from them.
std::vector<int16_t> some_samples() {
  std::vector<int16_t> s(800);
  // The values run as a sawtooth within -1500 to 1499: sample 0 is -1500, sample 56 is 2968 - 1500
  // = 1468, and sample 57 wraps to 3021 % 3000 - 1500 = -1479. The arithmetic is unsigned, and the
  // cast to int16_t brings the wrapped results back as negative numbers.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 53) % 3000 - 1500);
  return s;
}

// The expected upload as a string, so that it compares byte for byte with a recorded body or form
// part.
std::string wav_text(const std::vector<int16_t>& samples) {
  auto wav = audio::encode_wav(samples);
  return std::string(wav->begin(), wav->end());
}

// Each test gets its own runtime and samples. Engines take their transport from here, so a test
// changes the time limit or the trusted certificates by passing another one to engine().
class ByokTest : public ::testing::Test {
 protected:
  std::shared_ptr<const ByokTransport> transport(std::optional<std::string> ca_file = std::nullopt,
                                                 std::chrono::milliseconds limit = kByokRequestTimeout) {
    auto t = make_byok_transport(rt.blocking_executor(), std::move(ca_file));
    EXPECT_TRUE(t.has_value());
    // The pointer handed out is to const, so the limit has to be set on a copy first. A short
    // limit in one test therefore stays out of the transport that make_byok_transport returned.
    auto copy = std::make_shared<ByokTransport>(**t);
    copy->request_timeout = limit;
    return copy;
  }

  // An empty model is passed on as it is, which leaves the choice of a default to the engine. Each
  // engine gets kKey, so the tests know which text to look for in headers, logs and errors.
  // Without a transport a fresh one with the normal limit is made.
  std::shared_ptr<SttEngine> engine(ProviderKind kind, std::string base_url, std::string model = "",
                                    std::shared_ptr<const ByokTransport> t = nullptr) {
    ByokSttSettings s{std::move(model), kKey, std::move(base_url), t ? t : transport()};
    switch (kind) {
      case ProviderKind::OpenAI: return std::make_shared<OpenAiSttEngine>(std::move(s));
      case ProviderKind::Deepgram: return std::make_shared<DeepgramSttEngine>(std::move(s));
      default: return std::make_shared<ElevenLabsSttEngine>(std::move(s));
    }
  }

  // Blocks the test's thread until the coroutine is done and hands back a failure as a value, so
  // tests can inspect errors directly.
  SttResult<Transcript> run(SttEngine& e) { return rt.block_on(e.transcribe(samples)); }

  std::vector<int16_t> samples = some_samples();
  // Declared after samples and so destroyed before it: the samples still exist while the runtime
  // shuts down.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
};

// ---- Requests -------------------------------------------------------------------------------------------------

struct RequestCase {
  ProviderKind kind;
  std::string model;       // as the workflow gives it
  std::string used_model;  // as sent and labelled
  std::string path;
  std::string reply;
  // Compared exactly, so the reply " spaced " must come back with both its spaces.
  std::string text;
};

// Each case gets a new server, so the one recorded request can only come from that case. The
// checks shared by the providers come first, then the switch looks at where each one puts the key,
// the model and the audio.
TEST_F(ByokTest, EachProviderSendsOneRequestOfItsShapeAndReadsItsReply) {
  // An empty model shows the provider's default, a given one must be passed through unchanged. The
  // first Deepgram reply has two alternatives, of which the first counts. The model "nova 2&x"
  // holds a space and an ampersand, both of which need encoding in a query.
  const std::vector<RequestCase> cases{
      {ProviderKind::OpenAI, "", "gpt-transcribe", "/v1/audio/transcriptions", R"({"text":"hello there"})",
       "hello there"},
      {ProviderKind::OpenAI, "whisper-1", "whisper-1", "/v1/audio/transcriptions", R"({"text":" spaced "})",
       " spaced "},
      {ProviderKind::Deepgram, "", "nova-3", "/v1/listen",
       R"({"results":{"channels":[{"alternatives":[{"transcript":"first"},{"transcript":"second"}]}]}})", "first"},
      {ProviderKind::Deepgram, "nova 2&x", "nova 2&x", "/v1/listen",
       R"({"metadata":{},"results":{"channels":[{"alternatives":[{"transcript":"dg"}]}]}})", "dg"},
      {ProviderKind::ElevenLabs, "", "scribe_v2", "/v1/speech-to-text", R"({"text":"eleven","language":"en"})",
       "eleven"},
  };
  const std::string wav = wav_text(samples);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used_model);
    TestHttpServer server(HttpAnswer{.body = c.reply});
    auto e = engine(c.kind, server.base_url(), c.model);
    const std::string name = c.kind == ProviderKind::OpenAI     ? "openai"
                             : c.kind == ProviderKind::Deepgram ? "deepgram"
                                                                : "elevenlabs";
    // The engine's label joins provider and model with a colon, the transcript's with a slash:
    // "openai:whisper-1" here, "openai/whisper-1" below.
    EXPECT_EQ(e->label(), (SttLabel{name + ":" + c.used_model, SttPrecision::NotApplicable}));

    auto result = run(*e);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, (Transcript{c.text, name + "/" + c.used_model, std::nullopt}));

    auto requests = server.requests();
    // An assertion that ends the test, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    switch (c.kind) {
      case ProviderKind::OpenAI:
        EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kKey));
        EXPECT_TRUE(r.query.empty());
        // Also guards the indexing of parts[0] here and of parts[1] after the switch.
        ASSERT_EQ(r.parts.size(), 2u);
        EXPECT_EQ(r.parts[0].name, "model");
        EXPECT_EQ(r.parts[0].content, c.used_model);
        EXPECT_EQ(r.parts[0].filename, "");
        break;
      case ProviderKind::Deepgram:
        EXPECT_EQ(r.header("authorization"), "Token " + std::string(kKey));
        EXPECT_EQ(r.header("content-type"), "audio/wav");
        ASSERT_EQ(r.query.size(), 1u);
        EXPECT_EQ(r.query.begin()->first, "model");
        // The recorded query holds decoded values. An unescaped "&" in "nova 2&x" would have split
        // it into two parameters and failed the size check above.
        EXPECT_EQ(r.query.begin()->second, c.used_model);
        EXPECT_THAT(r.target, Not(HasSubstr(" ")));  // percent-encoded
        EXPECT_TRUE(r.parts.empty());
        EXPECT_EQ(r.body, wav);
        break;
      default:
        EXPECT_EQ(r.header("xi-api-key"), kKey);
        // The key travels in the provider's own header and must not be sent a second time in the
        // usual one.
        EXPECT_FALSE(r.header("authorization").has_value());
        ASSERT_EQ(r.parts.size(), 2u);
        EXPECT_EQ(r.parts[0].name, "model_id");
        EXPECT_EQ(r.parts[0].content, c.used_model);
        break;
    }
    // Deepgram takes the WAV as the whole body and has no parts to index. The other two send a
    // form with the model first and the file second.
    if (c.kind != ProviderKind::Deepgram) {
      const auto& file = r.parts[1];
      EXPECT_EQ(file.name, "file");
      EXPECT_EQ(file.filename, "audio.wav");
      EXPECT_EQ(file.content_type, "audio/wav");
      EXPECT_EQ(file.content, wav);
    }
  }
}

// Checks that a prepared recogniser stands on its own: it carries the label and settings taken at
// prepare(), and only transcribe_prepared sends a request.
TEST_F(ByokTest, PrepareCopiesTheSettingsWithoutTrafficAndItsRecogniserOutlivesTheEngine) {
  TestHttpServer server(HttpAnswer{.body = R"({"text":"prepared"})"});
  auto e = engine(ProviderKind::ElevenLabs, server.base_url(), "scribe_v1");
  auto prepared = rt.block_on(e->prepare());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->label, (SttLabel{"elevenlabs:scribe_v1", SttPrecision::NotApplicable}));
  EXPECT_TRUE(server.requests().empty());
  // Gives up the test's reference before the prepared recogniser is used, so whatever that needs
  // must have been copied or be kept alive by it.
  e.reset();

  auto result = rt.block_on(transcribe_prepared(*prepared, samples));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "prepared");
  EXPECT_EQ(result->label, "elevenlabs/scribe_v1");
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- Replies --------------------------------------------------------------------------------------------------

struct ReplyCase {
  ProviderKind kind;
  std::string body;
  std::optional<std::string> text;  // none: a decode error whose text contains `error_part`
  // Read only for rows that expect an error; the others leave it out.
  std::string error_part = "";
};

TEST_F(ByokTest, RepliesDecodeAsRecordsOfTheirProvider) {
  // A missing text is an empty transcript, but null or another type is an error. For Deepgram,
  // results may be absent, yet once present it needs channels, and each channel needs
  // alternatives. The whole reply is checked, not just the part used: a transcript of 5 in the
  // second channel fails it although the first channel holds "ok". The numbers 1e400 and
  // 223736E88223 follow JSON's grammar but lie beyond a double, whose largest value is about
  // 1.8e308.
  const std::vector<ReplyCase> cases{
      {ProviderKind::OpenAI, "{}", ""},
      {ProviderKind::ElevenLabs, "{}", ""},
      {ProviderKind::OpenAI, R"({"text":"a","extra":[1,{"text":2}]})", "a"},
      // Any key named twice refuses the reply, a field the record does not read too.
      {ProviderKind::OpenAI, R"({"x":1,"x":2,"text":"a"})", std::nullopt, "duplicate field `x`"},
      {ProviderKind::Deepgram, R"({"results":{"channels":[{"alternatives":[{"words":[],"words":[]}]}]}})", std::nullopt,
       "duplicate field `words`"},
      {ProviderKind::OpenAI, R"({"text":null})", std::nullopt, "struct OpenAiSttResponse"},
      {ProviderKind::ElevenLabs, R"({"text":7})", std::nullopt, "struct ElevenLabsSttResponse"},
      {ProviderKind::OpenAI, R"({"text":"a","text":"b"})", std::nullopt, "duplicate field `text`"},
      {ProviderKind::OpenAI, R"(["text"])", std::nullopt, "struct OpenAiSttResponse"},
      {ProviderKind::OpenAI, "transcript: hello", std::nullopt, "not JSON"},
      {ProviderKind::ElevenLabs, "", std::nullopt, "not JSON"},
      // Well-formed, but a number beyond every number type.
      {ProviderKind::OpenAI, R"({"text":"a","duration":1e400})", std::nullopt, "not JSON (number out of range)"},
      {ProviderKind::Deepgram, "223736E88223", std::nullopt, "not JSON (number out of range)"},
      {ProviderKind::Deepgram, "{}", ""},
      {ProviderKind::Deepgram, R"({"results":{"channels":[]}})", ""},
      {ProviderKind::Deepgram, R"({"results":{"channels":[{"alternatives":[]}]}})", ""},
      {ProviderKind::Deepgram, R"({"results":{"channels":[{"alternatives":[{}]}]}})", ""},
      {ProviderKind::Deepgram, R"({"results":{}})", std::nullopt, "missing field `channels` in struct DgResults"},
      {ProviderKind::Deepgram, R"({"results":{"channels":[{}]}})", std::nullopt, "struct DgChannel"},
      {ProviderKind::Deepgram, R"({"results":null})", std::nullopt, "struct DgResults"},
      {ProviderKind::Deepgram, R"({"results":{"channels":{}}})", std::nullopt, "struct DgResults"},
      {ProviderKind::Deepgram,
       R"({"results":{"channels":[{"alternatives":[{"transcript":"ok"}]},{"alternatives":[{"transcript":5}]}]}})",
       std::nullopt, "struct DgAlt"},
      {ProviderKind::Deepgram, R"({"results":{"channels":[{"alternatives":[{"transcript":"a","transcript":"b"}]}]}})",
       std::nullopt, "duplicate field `transcript` in struct DgAlt"},
      {ProviderKind::Deepgram, R"({"results":{"channels":[1]}})", std::nullopt, "struct DgChannel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The status is 200 even for the broken bodies, so an error can only come from decoding.
    TestHttpServer server(HttpAnswer{.status = 200, .body = c.body});
    auto result = run(*engine(c.kind, server.base_url()));
    if (c.text) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->text, *c.text);
      EXPECT_FALSE(result->raw_text.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), SttError::Kind::Server);
      // display() puts "server stt: " before text(), so the full prefix is checked on the one and
      // the detail on the other.
      EXPECT_THAT(result.error().display(), StartsWith("server stt: decode: "));
      EXPECT_THAT(result.error().text(), HasSubstr(c.error_part));
    }
  }
}

// ---- Failures -------------------------------------------------------------------------------------------------

TEST_F(ByokTest, HttpErrorsCarryTheNameStatusAndTheFirst200CharactersOfTheBody) {
  // Cycling letters make a cut at the wrong place visible: the last one kept, index 199, is 'a' +
  // 199 % 26 = 'a' + 17, an 'r'.
  std::string long_body(500, 'x');
  for (size_t i = 0; i < long_body.size(); ++i) long_body[i] = static_cast<char>('a' + i % 26);
  // Tells characters from bytes: 200 of these letters take 400 bytes, while a limit in bytes would
  // keep only 100 of them.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // é, two bytes each
  struct Case {
    ProviderKind kind;
    HttpAnswer answer;
    std::string display;
  };
  // The answer with cut_body breaks off while its body is read. The status is already known by
  // then, so it is still reported, with nothing after the colon.
  const std::vector<Case> cases{
      {ProviderKind::OpenAI,
       {.status = 401, .body = long_body, .content_type = "text/plain"},
       "server stt: openai stt HTTP 401: " + long_body.substr(0, 200)},
      {ProviderKind::Deepgram,
       {.status = 500, .body = accents, .content_type = "text/plain"},
       "server stt: deepgram stt HTTP 500: " + accents.substr(0, 400)},
      {ProviderKind::ElevenLabs,
       {.status = 422, .body = R"({"detail":"bad"})"},
       R"(server stt: elevenlabs stt HTTP 422: {"detail":"bad"})"},
      {ProviderKind::OpenAI,
       {.status = 500, .body = "never sent", .cut_body = true},
       "server stt: openai stt HTTP 500: "},
      {ProviderKind::Deepgram, {.status = 429, .body = ""}, "server stt: deepgram stt HTTP 429: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    TestHttpServer server(c.answer);
    auto result = run(*engine(c.kind, server.base_url()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SttError::Kind::Server);
    EXPECT_EQ(result.error().display(), c.display);
  }
}

// With status 200 there is no HTTP error to report, so the same broken body that leaves a 500 with
// an empty text becomes a decode error here.
TEST_F(ByokTest, AnUnreadableSuccessfulBodyIsADecodeError) {
  TestHttpServer server(HttpAnswer{.status = 200, .body = R"({"text":"x"})", .cut_body = true});
  auto result = run(*engine(ProviderKind::OpenAI, server.base_url()));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(), StartsWith("server stt: decode: "));
}

// Calls stt_http_error directly, without a server, to pin down the cut at exactly 200 characters.
TEST(SttHttpErrorTest, KeepsTwoHundredScalarValuesAndNeverSplitsOne) {
  struct Case {
    std::string body;
    std::string kept;
  };
  std::string euros;
  for (int i = 0; i < 250; ++i) euros += "\xE2\x82\xAC";
  // 201 letters lose one. 250 euro signs of three bytes each are cut to 200, which is 600 bytes.
  // Bytes that are not UTF-8 come out as replacement characters, and the two bytes of the
  // truncated sequence give one each. The literal after \xFF is split because "b" would otherwise
  // be read as another hexadecimal digit.
  const std::vector<Case> cases{
      {"short", "short"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a')},
      {euros, euros.substr(0, 600)},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                     // not UTF-8: replacement character
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated sequence
  };
  for (const auto& c : cases) {
    SttError e = stt_http_error("openai", 401, c.body);
    EXPECT_EQ(e.kind(), SttError::Kind::Server);
    EXPECT_EQ(e.text(), "openai stt HTTP 401: " + c.kept);
  }
}

TEST_F(ByokTest, SendingFailuresCarryTheClientTextWithoutPrefix) {
  // A port that nobody listens on.
  std::string closed;
  {
    // The server's address is kept while the server itself ends with this block, so connecting to
    // it afterwards fails.
    TestHttpServer gone(HttpAnswer{});
    closed = gone.base_url();
  }
  auto refused = run(*engine(ProviderKind::Deepgram, closed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SttError::Kind::Server);
  // Nothing was received, so the text may mention neither decoding nor an HTTP status; it has to
  // be the client's own message.
  EXPECT_THAT(refused.error().text(), Not(StartsWith("decode")));
  EXPECT_THAT(refused.error().text(), Not(HasSubstr("stt HTTP")));
  EXPECT_FALSE(refused.error().text().empty());
}

TEST_F(ByokTest, ASlowAnswerRunsIntoTheRequestLimit) {
  // The server holds its answer back, so only the limit can end the request. The 300 ms replace
  // kByokRequestTimeout to keep the test short.
  TestHttpServer server(HttpAnswer{.body = R"({"text":"late"})", .hold = true});
  auto e = engine(ProviderKind::OpenAI, server.base_url(), "", transport(std::nullopt, 300ms));
  auto result = run(*e);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), SttError::Kind::Server);
  EXPECT_THAT(result.error().text(), HasSubstr("timed out"));
  EXPECT_THAT(result.error().text(), Not(StartsWith("decode")));
}

// Aborting must end the task while it waits for an answer that does not come, and must not resume
// the code after the wait.
TEST_F(ByokTest, AbortingTheTaskCancelsTheRequestInFlight) {
  TestHttpServer server(HttpAnswer{.hold = true});
  auto e = engine(ProviderKind::Deepgram, server.base_url());
  // Atomic because a runtime thread may write it while the test's thread reads it.
  std::atomic<bool> ended{false};
  // The lambda refers to locals of the test, so the task has to be joined before they go out of
  // scope.
  auto task = rt.spawn("dictation", [&]() -> boost::asio::awaitable<void> {
    auto r = co_await e->transcribe(samples);
    (void)r;
    ended = true;
  });
  // Waits until the request has reached the server. Without this the abort could hit a task that
  // has not sent anything yet, and the test would pass without testing a request in flight.
  ASSERT_TRUE(server.wait_requests(1));
  task.abort();
  task.blocking_join();
  // The flag is set right after the co_await, so false after the join means that the coroutine
  // never got past it.
  EXPECT_FALSE(ended.load());
}

TEST_F(ByokTest, ARequestWithAKeyNeverFollowsARedirect) {
  // Would answer with a valid transcript, so a client that followed the redirect would show up
  // both as a success and in this server's requests.
  TestHttpServer elsewhere(HttpAnswer{.body = R"({"text":"stolen"})"});
  for (ProviderKind kind : {ProviderKind::OpenAI, ProviderKind::Deepgram, ProviderKind::ElevenLabs}) {
    // Status 307 tells a client to repeat the same method and body at the new address, so
    // following it would send the audio there, and possibly the key. The engines report it as an
    // HTTP error instead.
    TestHttpServer redirecting(
        HttpAnswer{.status = 307, .body = "", .headers = {{"Location", elsewhere.base_url() + "/v1/listen"}}});
    auto result = run(*engine(kind, redirecting.base_url()));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().text(), HasSubstr("stt HTTP 307: "));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ByokTest, TheKeyAppearsInNoLogLineAndNoErrorText) {
  std::string captured;
  // Trace is set so that detailed lines are captured too; at a higher level a key in a trace line
  // would go unnoticed.
  log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Trace)}, &captured);
  std::vector<std::string> errors;
  {
    TestHttpServer unauthorized(HttpAnswer{.status = 401, .body = "invalid key"});
    for (ProviderKind kind : {ProviderKind::OpenAI, ProviderKind::Deepgram, ProviderKind::ElevenLabs}) {
      auto r = run(*engine(kind, unauthorized.base_url()));
      ASSERT_FALSE(r.has_value());
      errors.push_back(r.error().display());
    }
    // A sending failure takes another path than the 401 answers above, so its text is checked as
    // well. The 200 ms limit keeps the wait short if the connection is not refused at once.
    auto slow = run(*engine(ProviderKind::OpenAI, "http://127.0.0.1:1", "", transport(std::nullopt, 200ms)));
    ASSERT_FALSE(slow.has_value());
    errors.push_back(slow.error().display());
  }
  // The log was given the address of the local string captured, so it is replaced before that
  // string goes away.
  log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Info)});
  EXPECT_THAT(captured, Not(HasSubstr(kKey)));
  for (const auto& e : errors) EXPECT_THAT(e, Not(HasSubstr(kKey)));
}

// ---- TLS ------------------------------------------------------------------------------------------------------

TEST_F(ByokTest, TlsPeersAreVerified) {
  // The server gets a pointer to this object, so it is declared first and outlives the server.
  const auto pki = test_support::make_test_pki();
  TestHttpServer server(HttpAnswer{.body = R"({"text":"secure"})"}, &pki);
  // The process id keeps test processes that run at the same time from sharing the file. The block
  // below closes the stream, so the certificate is fully written before the transport is made with
  // it.
  auto ca = std::filesystem::temp_directory_path() / ("nuvek-byok-test-ca-" + std::to_string(::getpid()) + ".pem");
  { std::ofstream(ca) << pki.ca_pem; }

  auto trusted = run(*engine(ProviderKind::OpenAI, server.base_url(), "", transport(ca.string())));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
  EXPECT_EQ(trusted->text, "secure");

  // The same server, but a transport without the test's certificate authority: the connection has
  // to fail before any reply can be decoded.
  auto untrusted = run(*engine(ProviderKind::OpenAI, server.base_url()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().text(), Not(StartsWith("decode")));
  // The one request counted is that of the trusted run.
  EXPECT_EQ(server.requests().size(), 1u);  // the unverified peer never saw the key
  std::filesystem::remove(ca);
}

// ---- Factory --------------------------------------------------------------------------------------------------

TEST_F(ByokTest, TheFactoryReadsTheKeyOnEveryCall) {
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  // Names under .invalid are reserved and do not resolve. The test only looks at labels and null
  // results, so no server is needed.
  ByokBackendDeps deps{store, transport(), ByokBaseUrls{"http://o.invalid", "http://d.invalid", "http://e.invalid"}};

  EXPECT_EQ(make_stt_byok_backend(deps, ProviderKind::Deepgram, "nova-3"), nullptr);  // no key yet

  // deps is already built and shares this store, so a key set now must be found by the next call.
  ASSERT_TRUE(store->set(kByokKeyService, "deepgram", kKey).has_value());
  ASSERT_TRUE(store->set(kByokKeyService, "openai", kKey).has_value());
  ASSERT_TRUE(store->set(kByokKeyService, "elevenlabs", kKey).has_value());
  // With a key stored for Anthropic too, the null result below is due to the provider and not to a
  // missing key.
  ASSERT_TRUE(store->set(kByokKeyService, "anthropic", kKey).has_value());

  struct Case {
    ProviderId provider;
    std::string model;
    // None means that the factory returns no engine.
    std::optional<std::string> backend_id;
  };
  const std::vector<Case> cases{
      {ProviderKind::OpenAI, "", "openai:gpt-transcribe"},
      {ProviderKind::Deepgram, "nova-2", "deepgram:nova-2"},
      {ProviderKind::ElevenLabs, "", "elevenlabs:scribe_v2"},
      {ProviderKind::Anthropic, "claude", std::nullopt},  // not a speech provider, key or not
      {ProviderKind::NuvekDeepgram, "nova-3", std::nullopt},
      {ProviderId::custom("https://my.host"), "m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(domain::log_name(c.provider));
    auto e = make_stt_byok_backend(deps, c.provider, c.model);
    if (c.backend_id) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->label(), (SttLabel{*c.backend_id, SttPrecision::NotApplicable}));
    } else {
      EXPECT_EQ(e, nullptr);
    }
  }

  // The same call gave an engine while the key was there, so a null now shows that the key is not
  // remembered between calls.
  ASSERT_TRUE(store->remove(kByokKeyService, "deepgram").has_value());
  EXPECT_EQ(make_stt_byok_backend(deps, ProviderKind::Deepgram, "nova-3"), nullptr);
  // The OpenAI key is still stored, but a store that cannot be read counts as having no key: the
  // result is null.
  store->fail_with("credential store locked");
  EXPECT_EQ(make_stt_byok_backend(deps, ProviderKind::OpenAI, ""), nullptr);
}

TEST_F(ByokTest, TheFactoryUsesTheBaseAddressOfTheProvider) {
  TestHttpServer server(HttpAnswer{.body = R"({"results":{"channels":[{"alternatives":[{"transcript":"ok"}]}]}})"});
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  ASSERT_TRUE(store->set(kByokKeyService, "deepgram", kKey).has_value());
  // Only the Deepgram address leads to a server, so getting a transcript proves that the factory
  // picked the right one of the three.
  ByokBackendDeps deps{store, transport(), ByokBaseUrls{"http://o.invalid", server.base_url(), "http://e.invalid"}};
  auto e = make_stt_byok_backend(deps, ProviderKind::Deepgram, "");
  ASSERT_NE(e, nullptr);
  auto result = run(*e);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The factory was given an empty model, so the label also shows the default being used.
  EXPECT_EQ(result->label, "deepgram/nova-3");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Token " + std::string(kKey));
}

TEST(ByokDefaultsTest, BaseAddressesAreThePublicHttpsHosts) {
  auto urls = default_byok_base_urls();
  for (const auto& u : {urls.openai, urls.deepgram, urls.elevenlabs}) {
    EXPECT_THAT(u, StartsWith("https://"));
    // Request paths start with a slash, as in /v1/listen, so a base address that ended in one
    // would double it.
    EXPECT_NE(u.back(), '/');
  }
}

}  // namespace
}  // namespace nuvek::stt
