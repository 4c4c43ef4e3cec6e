// The language-model back-ends against a scripted stand-in on 127.0.0.1 playing the provider or the service.
#include "api/service_test_server.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "workflows/backends.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace nuvek::workflows {
namespace {

using api::test::Answer;
using api::test::Seen;
using api::test::ServiceTestServer;
using domain::Language;
using domain::ProviderId;
using domain::ProviderKind;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Result = std::expected<std::string, std::string>;
using PlainJson = nlohmann::json;

// A made-up key with a distinctive text, so that a search through logs and error texts cannot
// match by accident.
constexpr const char* kKey = "sk-secret-KEY-90210";

// Both sides of Result hold a string, so these two helpers make it plain in the tables which side
// is expected.
Result ok(std::string text) { return Result(std::move(text)); }
Result err(std::string text) { return std::unexpected(std::move(text)); }

// Builds the smallest answer a chat completion back-end accepts. Going through the JSON library
// escapes the content, so a case may hold line breaks or quotes.
std::string chat_reply(const std::string& content) {
  return PlainJson{
      {"choices", PlainJson::array({PlainJson{{"message", PlainJson{{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

// Stands in for the signed-in session. The token is a public field, so a test signs out by
// resetting it, and each refusal is recorded with the token that was refused.
class FakeTokens final : public auth::TokenSource {
 public:
  std::optional<std::string> token() const override { return token_; }
  bool is_valid() const override { return token_.has_value(); }
  void on_unauthorized(std::string_view refused) const override {
    last_refused = std::string(refused);
    ++unauthorized;
  }
  std::optional<std::string> token_ = "session-tok";
  // Mutable because on_unauthorized is const in the interface, yet has to leave a trace for the
  // test.
  mutable std::string last_refused;
  mutable std::atomic<int> unauthorized{0};
};

// Gives each test its own runtime, server and session. The helpers run the asynchronous calls to
// their end, so a test sees a plain Result and can look at the server's requests straight
// afterwards.
class BackendsTest : public ::testing::Test {
 protected:
  // The default text matters: several cases expect "hello there" back, which is how they see that
  // a tone back-end returned its input.
  Result rewrite(ToneBackend& backend, std::string text = "hello there", ToneRequest request = {}) {
    return rt.block_on(backend.rewrite(std::move(text), std::move(request)));
  }
  Result translate(TranslateBackend& backend, std::string text = "hello there", Language source = Language::English,
                   Language target = Language::German) {
    return rt.block_on(backend.translate(std::move(text), source, target));
  }
  // Uses EXPECT because the fatal form needs a function returning void. An empty Seen is returned
  // when nothing arrived, since front() on an empty vector is undefined.
  Seen only_request() {
    auto seen = server.requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Seen{} : seen.front();
  }
  // Each client shares the fixture's token source, so a token changed later in a test also reaches
  // back-ends that were made earlier.
  api::ApiClient service() {
    return api::ApiClient(tokens,
                          api::ApiClientOptions{.base_url = server.base_url(), .blocking = rt.blocking_executor()});
  }
  // The base address carries no "/v1"; the back-end adds the whole path itself.
  std::unique_ptr<ToneBackend> openai_tone(std::string model = "gpt-4o-mini") {
    return std::make_unique<OpenAiTone>(std::move(model), kKey, server.base_url(), rt.blocking_executor());
  }
  // The address ends in "/v1/" on purpose, so every call through this helper also passes through
  // the normalisation of endpoint addresses.
  std::unique_ptr<ToneBackend> custom_tone(std::string model = "llama", std::optional<std::string> key = kKey) {
    return std::make_unique<CustomEndpointTone>(server.base_url() + "/v1/", std::move(model), std::move(key),
                                                rt.blocking_executor());
  }
  // Two addresses are involved: `base` names a custom endpoint, while the last argument replaces
  // OpenAI's public address. Without `base` the back-end behaves as for OpenAI. Both can lead to
  // the same test server, so the tests tell them apart by the request body.
  std::unique_ptr<TranslateBackend> openai_translate(std::string model = "gpt-5-mini", std::string key = kKey,
                                                     std::optional<std::string> base = std::nullopt) {
    return std::make_unique<OpenAiTranslate>(std::move(model), std::move(key), std::move(base), rt.blocking_executor(),
                                             server.base_url());
  }
  std::unique_ptr<ToneBackend> anthropic_tone(std::string model = "claude-haiku-5-5") {
    return std::make_unique<AnthropicTone>(std::move(model), kKey, server.base_url(), rt.blocking_executor());
  }

  // Declared first and therefore destroyed last, so the executor handed to the service and the
  // back-ends outlives the server and the tokens.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  ServiceTestServer server;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
};

// ---- Shared rules ---------------------------------------------------------------------------------------------------

TEST(BackendRules, ErrorDisplayTexts) {
  // The back-end calls return errors as plain strings, so these texts are what the rest of the
  // tests compare with. Two of the kinds, rate limited and truncated, carry no detail.
  EXPECT_EQ(BackendError::not_configured("custom:http://x/v1").display(),
            "backend not configured for provider custom:http://x/v1");
  EXPECT_EQ(BackendError::network("boom").display(), "network error: boom");
  EXPECT_EQ(BackendError::auth("HTTP 401").display(), "auth error: HTTP 401");
  EXPECT_EQ(BackendError::rate_limited().display(), "rate limited");
  EXPECT_EQ(BackendError::backend("empty translation").display(), "backend error: empty translation");
  EXPECT_EQ(BackendError::truncated().display(), "response truncated (max tokens)");
}

// A prompt that is not empty wins over the style; an empty one counts as absent, so "email" with
// "" gives the email text. Style ids match by exact case, and an unknown one such as "Formal"
// falls back to the general instruction instead of failing.
TEST(BackendRules, ToneInstructionByPromptThenStyle) {
  struct Case {
    std::optional<std::string> style;
    std::optional<std::string> prompt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"formal", "Talk like a pirate.", "Talk like a pirate."},
      {std::nullopt, "   ", "   "},  // blanks are still the user's prompt
      {"email", "", "Rewrite as a professional email."},
      {"cleanup", std::nullopt, "Remove fillers and duplicate words; fix punctuation only."},
      {"formal", std::nullopt, "Rewrite in a formal register."},
      {"casual", std::nullopt, "Rewrite in a casual register."},
      {"bullet", std::nullopt, "Convert to a bullet list."},
      {"slack", std::nullopt, "Rewrite as a casual Slack message."},
      {"Formal", std::nullopt, "Fix punctuation and grammar; keep meaning."},
      {"none", std::nullopt, "Fix punctuation and grammar; keep meaning."},
      {std::nullopt, std::nullopt, "Fix punctuation and grammar; keep meaning."},
  };
  for (const auto& c : cases) {
    ToneRequest r;
    r.style_id = c.style;
    r.custom_prompt = c.prompt;
    EXPECT_EQ(default_tone_instruction(r), c.expected) << c.style.value_or("-") << "/" << c.prompt.value_or("-");
  }
}

// An id counts alone or with a date after it, and the date must be digits throughout:
// "gpt-5-mini-2025-08-07" matches, "gpt-5-mini-2025-08-0x" does not. A common beginning is not
// enough, as "gpt-5-pro" and "gpt-5.4-nano" show.
TEST(BackendRules, ReasoningEffortOnlyForTheThreeReasoningIds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gpt-5", true},
      {"gpt-5-mini", true},
      {"gpt-5-nano", true},
      {"gpt-5-2025-08-07", true},
      {"gpt-5-mini-2025-08-07", true},
      {"gpt-5-nano-2025-08-07", true},
      {"gpt-5-mini-2025-08-0x", false},
      {"gpt-5-2025-08-0x", false},
      {"gpt-5.4-nano", false},
      {"gpt-5-pro", false},
      {"gpt-4o-mini", false},
      {"GPT-5", false},
      {"", false},
  };
  for (const auto& [model, minimal] : cases) {
    auto effort = reasoning_effort_for_model(model);
    EXPECT_EQ(effort.has_value(), minimal) << model;
    if (effort) {
      EXPECT_EQ(*effort, "minimal");
    }
  }
}

TEST(BackendRules, EndpointUrlNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:11434/v1", "http://localhost:11434"},
      {"http://localhost:11434/v1/", "http://localhost:11434"},
      {"  https://h.example/api/v1//  ", "https://h.example/api"},
      {"https://h.example/v1/v1", "https://h.example/v1"},
      {"https://h.example/V1", "https://h.example/V1"},
      {"\xE2\x80\x83https://h.example/\xC2\xA0", "https://h.example"},  // Unicode white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_endpoint_url(in), out) << in;
}

// Auto is treated differently on the two sides: as a source it is written "auto", as a target it
// becomes English, because a translation needs a definite language to aim at.
TEST(BackendRules, TranslateInstructionCodes) {
  EXPECT_EQ(translate_instruction(Language::Auto, Language::German),
            "Translate the following text from auto to de. Preserve formatting, line breaks, punctuation, and intent. "
            "Do not add commentary. Return only the translated text.");
  EXPECT_THAT(translate_instruction(Language::English, Language::Auto), HasSubstr("from en to en."));
}

TEST_F(BackendsTest, StubsFailAtOnceWithTheProvidersStableKey) {
  // A stub knows its provider and nothing else, neither key nor address. For a custom endpoint the
  // name in the error includes the address, so two endpoints stay distinguishable.
  StubTone google{ProviderKind::Google};
  StubTranslate custom{ProviderId::custom("http://127.0.0.1:9/v1")};
  StubTranslate anthropic{ProviderKind::Anthropic};
  EXPECT_EQ(rewrite(google), err("backend not configured for provider google"));
  EXPECT_EQ(translate(custom), err("backend not configured for provider custom:http://127.0.0.1:9/v1"));
  EXPECT_EQ(translate(anthropic), err("backend not configured for provider anthropic"));
  EXPECT_FALSE(google.is_server());
  EXPECT_TRUE(server.requests().empty());
}

// ---- Chat completions -----------------------------------------------------------------------------------------------

TEST_F(BackendsTest, OpenAiToneRequestShape) {
  server.script({Answer{200, chat_reply("Hello there.")}});
  auto backend = openai_tone("gpt-4o-mini");
  // Fills in the dictionary and the language as well, so that the body check below would catch
  // either of them being sent.
  ToneRequest request{.dictionary = {"Nuvek"}, .style_id = "formal", .language = Language::French};
  EXPECT_EQ(rewrite(*backend, "hello there", request), ok("Hello there."));
  // The body is compared as text further down, with its keys in alphabetical order. An added field
  // fails the test just as a changed one does.
  const Seen seen = only_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_THAT(seen.header("content-type").value_or(""), StartsWith("application/json"));
  EXPECT_EQ(seen.header("user-agent"), std::nullopt);
  // The dictionary, the language and the style id are not sent, only the instruction.
  EXPECT_EQ(seen.body, R"({"messages":[{"content":"Rewrite in a formal register.","role":"system"},)"
                       R"({"content":"hello there","role":"user"}],"model":"gpt-4o-mini","temperature":0.2})");
}

TEST_F(BackendsTest, SamplingParametersByModelAndDestination) {
  struct Case {
    std::string name;
    std::function<Result()> call;
    bool temperature;
    bool reasoning;
  };
  // One answer serves all the calls below: the server repeats the last scripted answer once the
  // list has run out.
  server.script({Answer{200, chat_reply("ok")}});
  // The same model name is treated by destination. "gpt-5" at OpenAI gets reasoning_effort and no
  // temperature, while at a custom endpoint it gets neither. "llama3" there gets the temperature
  // of 0.2. Each lambda makes its back-end as a temporary, which lives until the call has
  // finished.
  const std::vector<Case> cases = {
      {"openai gpt-5.4-nano", [&] { return rewrite(*openai_tone("gpt-5.4-nano")); }, false, false},
      {"openai gpt-5", [&] { return rewrite(*openai_tone("gpt-5")); }, false, true},
      {"openai gpt-5-nano dated", [&] { return rewrite(*openai_tone("gpt-5-nano-2025-08-07")); }, false, true},
      {"openai gpt-5-mini bad date", [&] { return rewrite(*openai_tone("gpt-5-mini-2025-08-0x")); }, false, false},
      {"custom gpt-5", [&] { return rewrite(*custom_tone("gpt-5")); }, false, false},
      {"custom llama", [&] { return rewrite(*custom_tone("llama3")); }, true, false},
      {"translate openai gpt-5-mini", [&] { return translate(*openai_translate("gpt-5-mini")); }, false, true},
      {"translate custom gpt-5-mini",
       [&] { return translate(*openai_translate("gpt-5-mini", kKey, server.base_url())); }, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.call(), ok("ok")) << c.name;
    auto seen = server.requests();
    // The count must grow by exactly one per call. That makes back() the request of this case and
    // would also reveal a silent second attempt.
    ASSERT_EQ(seen.size(), i + 1) << c.name;
    const PlainJson body = PlainJson::parse(seen.back().body);
    EXPECT_EQ(body.contains("temperature"), c.temperature) << c.name;
    if (c.temperature) {
      EXPECT_EQ(body["temperature"], 0.2) << c.name;
    }
    EXPECT_EQ(body.contains("reasoning_effort"), c.reasoning) << c.name;
    if (c.reasoning) {
      EXPECT_EQ(body["reasoning_effort"], "minimal") << c.name;
    }
  }
}

TEST_F(BackendsTest, CustomEndpointAddressAndOptionalKey) {
  server.script({Answer{200, chat_reply("ok")}});
  EXPECT_EQ(rewrite(*custom_tone("m", std::nullopt)), ok("ok"));
  EXPECT_EQ(rewrite(*custom_tone("m", kKey)), ok("ok"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Stored as ".../v1/": called once at "/v1/chat/completions", not twice.
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  // Without a key the header is left out altogether, unlike the OpenAI translator, which sends an
  // empty one.
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(PlainJson::parse(seen[0].body)["model"], "m");
}

TEST_F(BackendsTest, TranslatePromptAndEmptyKey) {
  // Played in order: the first call gets the translation, the second the refusal.
  server.script({Answer{200, chat_reply("Hallo")}, Answer{401, "{}"}});
  auto backend = openai_translate("gpt-5-mini", "");
  EXPECT_EQ(translate(*backend, "hello", Language::Auto, Language::German), ok("Hallo"));
  // No stored key still sends the request, with "Bearer " alone; the provider's refusal is an auth error.
  EXPECT_EQ(translate(*backend, "hello", Language::English, Language::Auto), err("auth error: HTTP 401"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/v1/chat/completions");
    // Compares without the trailing space, because white space at the end of a header value is not
    // part of the value in HTTP and may be gone on arrival.
    EXPECT_THAT(s.header("authorization").value_or("<none>"), StartsWith("Bearer"));
    EXPECT_EQ(s.header("authorization").value_or("").find("sk-"), std::string::npos);
  }
  const PlainJson first = PlainJson::parse(seen[0].body);
  EXPECT_EQ(first["messages"][0]["content"], translate_instruction(Language::Auto, Language::German));
  EXPECT_EQ(first["messages"][0]["role"], "system");
  // Compared as JSON values, so the order of the two keys does not matter here.
  EXPECT_EQ(first["messages"][1], (PlainJson{{"content", "hello"}, {"role", "user"}}));
  // The second call had Auto as its target, so the rule that turns it into English holds in the
  // request that was sent too.
  EXPECT_THAT(PlainJson::parse(seen[1].body)["messages"][0]["content"].get<std::string>(), HasSubstr("from en to en."));
}

TEST_F(BackendsTest, ChatAnswersByBackend) {
  enum Which { Tone, Custom, Translate };
  struct Case {
    Which which;
    int status;
    std::string body;
    Result expected;  // "<decode>" in an error stands for any text after "backend error: decode: "
  };
  const std::string two_choices = R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})";
  const std::string null_content = R"({"choices":[{"message":{"content":null}}]})";
  const std::string no_choices = R"({"choices":[]})";
  // The back-ends differ on an empty answer: tone falls back to the text it was given, while
  // translation reports an error, as untranslated text would otherwise pass for a result. They
  // also differ on a null content: OpenAI tone reports a decode error, the custom endpoint a
  // malformed response. The status decides first, so a 401 or 500 does not depend on the body.
  const std::vector<Case> cases = {
      {Tone, 200, chat_reply("  spaced\n"), ok("  spaced\n")},  // returned exactly, not trimmed
      {Tone, 200, two_choices, ok("first")},
      {Tone, 200, no_choices, ok("hello there")},
      {Tone, 200, chat_reply(""), ok("hello there")},
      {Custom, 200, no_choices, ok("hello there")},
      {Translate, 200, no_choices, err("backend error: empty translation")},
      {Translate, 200, chat_reply(""), err("backend error: empty translation")},
      {Tone, 200, null_content, err("<decode>")},
      {Tone, 200, "not json", err("<decode>")},
      {Tone, 200, R"({"id":"x"})", err("<decode>")},
      // A key named twice is refused, not read as its last value.
      {Tone, 200, R"({"choices":[{"message":{"content":"first","content":"second"}}]})",
       err("backend error: decode: duplicate field `content`")},
      {Custom, 200, null_content, err("backend error: malformed response")},
      {Translate, 200, R"({"choices":[{"message":null}]})", err("backend error: malformed response")},
      {Tone, 401, "{}", err("auth error: HTTP 401")},
      {Custom, 403, "{}", err("auth error: HTTP 403")},
      {Translate, 429, "{}", err("rate limited")},
      {Tone, 500, "{}", err("backend error: HTTP 500")},
      {Custom, 502, "upstream", err("backend error: HTTP 502")},
      {Translate, 404, "{}", err("backend error: HTTP 404")},
  };
  for (const auto& c : cases) {
    server.script({Answer{c.status, c.body}});
    // Makes a new back-end for each case, so nothing is carried over from the case before.
    Result got = c.which == Tone     ? rewrite(*openai_tone())
                 : c.which == Custom ? rewrite(*custom_tone())
                                     : translate(*openai_translate());
    const std::string name = std::to_string(c.which) + " " + std::to_string(c.status) + " " + c.body;
    // The marker is for cases where the rest of the message is the parser's own wording. Only the
    // fixed beginning is checked, and that some detail follows it.
    if (!c.expected && c.expected.error() == "<decode>") {
      ASSERT_FALSE(got) << name;
      EXPECT_THAT(got.error(), StartsWith("backend error: decode: ")) << name;
      EXPECT_GT(got.error().size(), std::string("backend error: decode: ").size()) << name;
    } else {
      EXPECT_EQ(got, c.expected) << name;
    }
  }
}

TEST_F(BackendsTest, UnreachableProviderIsANetworkError) {
  std::string closed;
  {
    // A server that has just stopped leaves an address with nothing listening, so the connection
    // is refused without relying on a fixed port number being free.
    ServiceTestServer gone;
    closed = gone.base_url();
  }
  OpenAiTone tone("gpt-5", kKey, closed, rt.blocking_executor());
  AnthropicTone anthropic("claude-haiku-5-5", kKey, closed, rt.blocking_executor());
  // The casts give the list one element type; from two different pointer types the compiler could
  // not deduce it.
  for (ToneBackend* backend : {static_cast<ToneBackend*>(&tone), static_cast<ToneBackend*>(&anthropic)}) {
    auto got = rewrite(*backend);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), StartsWith("network error: "));
    EXPECT_GT(got.error().size(), std::string("network error: ").size());
  }
}

// ---- Anthropic ------------------------------------------------------------------------------------------------------

TEST_F(BackendsTest, AnthropicRequestShape) {
  server.script({Answer{200, R"({"content":[{"type":"text","text":"Dear team,"}],"stop_reason":"end_turn"})"}});
  auto backend = anthropic_tone("claude-haiku-5-5");
  // As in the chat completion test, the dictionary and the language are set so that sending them
  // would show.
  ToneRequest request{.dictionary = {"Nuvek"}, .style_id = "email", .language = Language::German};
  EXPECT_EQ(rewrite(*backend, "hi team", request), ok("Dear team,"));
  const Seen seen = only_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/messages");
  // This provider takes the key in a header of its own. The check two lines down makes sure that
  // it does not travel as a bearer token too.
  EXPECT_EQ(seen.header("x-api-key"), std::string(kKey));
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("authorization"), std::nullopt);
  EXPECT_THAT(seen.header("content-type").value_or(""), StartsWith("application/json"));
  // The instruction is a top-level "system" field and not a message, so the one message is the
  // user's text. The text comparison also pins the output limit of 8192 tokens.
  EXPECT_EQ(seen.body,
            R"({"max_tokens":8192,"messages":[{"content":"hi team","role":"user"}],"model":"claude-haiku-5-5",)"
            R"("system":"Rewrite as a professional email."})");
}

TEST_F(BackendsTest, AnthropicAnswers) {
  struct Case {
    int status;
    std::string body;
    Result expected;
  };
  // Text blocks are joined with one space and empty ones are dropped first: "one", "" and "two"
  // give "one two", not two spaces in the middle. Blocks without text, such as a tool call, are
  // skipped. If nothing is left, the input comes back. A stop at max_tokens is an error even
  // though some text arrived, so a cut-off rewrite does not replace the user's words.
  const std::vector<Case> cases = {
      {200, R"({"content":[{"text":"one"},{"text":""},{"text":"two"}]})", ok("one two")},
      {200, R"({"content":[{"text":" padded "}],"stop_reason":"stop_sequence"})", ok(" padded ")},
      {200, R"({"content":[{"type":"tool_use","id":"x"},{"text":null},{"text":""}]})", ok("hello there")},
      {200, R"({"content":[]})", ok("hello there")},
      {200, R"({"content":[{"text":"partial"}],"stop_reason":"max_tokens"})", err("response truncated (max tokens)")},
      {200, R"({"content":[],"stop_reason":null})", ok("hello there")},
      {200, R"({"content":[{"text":"first","text":"second"}]})", err("backend error: decode: duplicate field `text`")},
      {401, "{}", err("auth error: HTTP 401")},
      {403, "{}", err("auth error: HTTP 403")},
      {429, "{}", err("rate limited")},
      {500, "{}", err("backend error: HTTP 500")},
      {529, "{}", err("backend error: HTTP 529")},
  };
  for (const auto& c : cases) {
    server.script({Answer{c.status, c.body}});
    EXPECT_EQ(rewrite(*anthropic_tone()), c.expected) << c.status << " " << c.body;
  }
  // Three wrong shapes: no content at all, a text that is a number, and an array at the top level.
  // Each is a decode error and not an empty answer, which would have returned the input.
  for (const std::string body : {R"({"stop_reason":"end_turn"})", R"({"content":[{"text":5}]})", "[1]"}) {
    server.script({Answer{200, body}});
    auto got = rewrite(*anthropic_tone());
    ASSERT_FALSE(got) << body;
    EXPECT_THAT(got.error(), StartsWith("backend error: decode: ")) << body;
  }
}

// ---- Keys stay secret -----------------------------------------------------------------------------------------------

TEST_F(BackendsTest, KeyNeverReachesALogOrAnErrorText) {
  std::string captured;
  // Trace is used so that the most detailed lines are searched as well; a higher level would hide
  // just those that tend to quote requests.
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Trace)},
                        &captured);
  std::vector<std::string> texts;
  // Each status leads down a different path: an unreadable body, a refused key and a server error.
  // With four back-ends that makes twelve texts to search.
  for (int status : {200, 401, 500}) {
    server.script({Answer{status, status == 200 ? std::string("garbage") : std::string("{}")}});
    for (auto r :
         {rewrite(*openai_tone()), rewrite(*anthropic_tone()), rewrite(*custom_tone()), translate(*openai_translate())})
      texts.push_back(r ? *r : r.error());
  }
  // Detaches the string before the checks, so later log lines no longer go into it.
  log::install_for_test(log::Options{.colour = false}, nullptr);
  EXPECT_FALSE(captured.empty());  // the calls were logged, without the key
  EXPECT_THAT(captured, Not(HasSubstr(kKey)));
  for (const auto& t : texts) EXPECT_THAT(t, Not(HasSubstr(kKey)));
}

TEST_F(BackendsTest, KeyIsNotSentWhereItWouldLeakOrBreakTheHeader) {
  // A key that would add a header line of its own, and a remote address without TLS.
  OpenAiTone broken("gpt-5", "sk-1\r\nX-Evil: 1", server.base_url(), rt.blocking_executor());
  // A line feed alone is enough to be refused; the key above has the full carriage return and line
  // feed.
  AnthropicTone broken_anthropic("claude", "sk-1\nX-Evil: 1", server.base_url(), rt.blocking_executor());
  CustomEndpointTone clear("http://models.example.invalid/v1", "m", kKey, rt.blocking_executor());
  // What stands before the "@" is user information, so the host here is models.example.invalid and
  // not the loopback address. A check that looked at the beginning of the address would take it
  // for local and send the key in the clear.
  CustomEndpointTone smuggled("http://127.0.0.1:1@models.example.invalid/v1", "m", kKey, rt.blocking_executor());
  EXPECT_EQ(rewrite(broken), err("network error: the API key is not a valid HTTP header value"));
  EXPECT_EQ(rewrite(broken_anthropic), err("network error: the API key is not a valid HTTP header value"));
  for (ToneBackend* b : {static_cast<ToneBackend*>(&clear), static_cast<ToneBackend*>(&smuggled)}) {
    auto got = rewrite(*b);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "network error: refusing to send the API key to this address without TLS");
  }
  // The two back-ends with a broken key point at this server, so an empty list shows that the key
  // is checked before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

// ---- The maker's service --------------------------------------------------------------------------------------------

TEST_F(BackendsTest, ServerRequestBodies) {
  struct Case {
    std::string name;
    std::function<Result()> call;
    std::string body;
  };
  ServerTone tone(service());
  ServerTranslate translator(service());
  server.script({Answer{200, R"({"text":"done"})"}});
  // The bodies are compared as text, so the order of the fields counts too. "languages" holds the
  // language of the input: empty when none is given, "auto" for Auto. A missing style is sent as
  // "none" while an empty one stays empty, and "promptOverride" appears only when the prompt has
  // text.
  const std::vector<Case> cases = {
      {"custom prompt, no style",
       [&] {
         return rewrite(tone, "hi", ToneRequest{.dictionary = {"Nuvek", "Ada"}, .custom_prompt = "Pirate."});
       },
       R"({"text":"hi","translate":false,"target_language":"en","tone":"none","dictionary":["Nuvek","Ada"],)"
       R"("languages":[],"promptOverride":"Pirate."})"},
      {"server style, empty prompt, Ukrainian",
       [&] {
         return rewrite(tone, "hi",
                        ToneRequest{.style_id = "formal", .custom_prompt = "", .language = Language::Ukrainian});
       },
       R"({"text":"hi","translate":false,"target_language":"en","tone":"formal","dictionary":[],"languages":["uk"]})"},
      {"empty style id is sent as it is", [&] { return rewrite(tone, "hi", ToneRequest{.style_id = ""}); },
       R"({"text":"hi","translate":false,"target_language":"en","tone":"","dictionary":[],"languages":[]})"},
      {"translate auto to auto", [&] { return translate(translator, "hi", Language::Auto, Language::Auto); },
       R"({"text":"hi","translate":true,"target_language":"en","tone":"none","dictionary":[],"languages":["auto"]})"},
      {"translate english to german", [&] { return translate(translator, "hi", Language::English, Language::German); },
       R"({"text":"hi","translate":true,"target_language":"de","tone":"none","dictionary":[],"languages":["en"]})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].call(), ok("done")) << cases[i].name;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().target, "/v1/format") << cases[i].name;
    EXPECT_EQ(seen.back().method, "POST") << cases[i].name;
    // The service is called with the session's token and not with a provider key.
    EXPECT_EQ(seen.back().header("authorization"), "Bearer session-tok") << cases[i].name;
    EXPECT_EQ(seen.back().body, cases[i].body) << cases[i].name;
  }
  EXPECT_TRUE(tone.is_server());
}

TEST_F(BackendsTest, ServerAnswers) {
  struct Case {
    int status;
    std::string body;
    Result expected;
  };
  // The text may arrive under either of two names, but both at once count as a duplicate. Other
  // failures carry the service's own message, as in "HTTP 503: try later", while 429 drops it.
  // Unlike with the providers, a 403 is a back-end error here and not an auth error.
  const std::vector<Case> cases = {
      {200, R"({"text":"Formatted.","extra":1})", ok("Formatted.")},
      {200, R"({"formatted_text":"Also fine."})", ok("Also fine.")},
      {200, R"({"text":""})", ok("")},  // the service's empty result stands
      {200, R"({"text":"a","formatted_text":"b"})", err("backend error: decode: duplicate field `text`")},
      {200, R"({"text":"first","text":"second"})", err("backend error: decode: duplicate field `text`")},
      {200, R"({"other":"x"})", err("backend error: decode: missing field `text`")},
      {200, R"({"text":null})", err("backend error: decode: invalid type: null, expected a string")},
      {503, "try later", err("backend error: HTTP 503: try later")},
      {403, "forbidden", err("backend error: HTTP 403: forbidden")},
      {429, "slow down", err("rate limited")},
  };
  ServerTone tone(service());
  ServerTranslate translator(service());
  for (const auto& c : cases) {
    server.script({Answer{c.status, c.body, c.status == 200 ? "application/json" : "text/plain"}});
    EXPECT_EQ(rewrite(tone), c.expected) << c.status << " " << c.body;
    // Uses the same scripted answer again: the tone and the translation side must read the
    // service's answers alike, including an empty text, which the provider back-ends do not pass
    // on.
    EXPECT_EQ(translate(translator), c.expected) << c.status << " " << c.body;
  }
  server.script({Answer{200, "not json"}});
  auto got = rewrite(tone);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("backend error: decode: "));
}

TEST_F(BackendsTest, ServerSignedOutAndUnauthorized) {
  ServerTone tone(service());
  ServerTranslate translator(service());
  server.script({Answer{401, "{}"}});
  EXPECT_EQ(rewrite(tone), err("auth error: unauthorized"));
  EXPECT_EQ(tokens->unauthorized.load(), 1);  // once per call, before the error comes back
  EXPECT_EQ(tokens->last_refused, "session-tok");
  EXPECT_EQ(translate(translator), err("auth error: unauthorized"));
  EXPECT_EQ(tokens->unauthorized.load(), 2);
  // Two calls made two requests, so a refused call is not tried again.
  ASSERT_EQ(server.requests().size(), 2u);

  // Signs out under back-ends that already exist. They ask for the token on each call, so the
  // change takes effect at once. The error text is the same as for a refusal by the service.
  tokens->token_.reset();
  EXPECT_EQ(rewrite(tone), err("auth error: unauthorized"));
  EXPECT_EQ(translate(translator), err("auth error: unauthorized"));
  EXPECT_EQ(server.requests().size(), 2u);  // nothing sent without a session
}

// ---- Factories ------------------------------------------------------------------------------------------------------

class FactoryTest : public BackendsTest {
 protected:
  // The two prefixes let one server stand for both providers: "/oa" or "/an" at the start of a
  // request's path shows which base address the factory handed out.
  BackendFactoryDeps deps() {
    return BackendFactoryDeps{.keys = keys,
                              .blocking = rt.blocking_executor(),
                              .bases = {.openai = server.base_url() + "/oa", .anthropic = server.base_url() + "/an"}};
  }
  // Kept beside the key store built on it, so a test can make the storage underneath fail while
  // the factory goes on using `keys`.
  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<KeychainStore> keys = std::make_shared<KeychainStore>(memory);
};

TEST_F(FactoryTest, ToneFactoryTable) {
  const ProviderId custom = ProviderId::custom(server.base_url() + "/v1");
  ASSERT_TRUE(keys->set(ProviderKind::OpenAI, "sk-oa"));
  ASSERT_TRUE(keys->set(ProviderKind::Anthropic, "sk-an"));
  // Google gets a key as well, so the stub expected for it further down cannot be put down to a
  // missing key.
  ASSERT_TRUE(keys->set(ProviderKind::Google, "sk-go"));
  auto make = tone_factory(deps());

  auto openai_default = make(ProviderKind::OpenAI, "");
  // Fatal, because the reference casts below would throw on a back-end of another type.
  ASSERT_NE(dynamic_cast<OpenAiTone*>(openai_default.get()), nullptr);
  EXPECT_FALSE(openai_default->is_server());
  EXPECT_EQ(dynamic_cast<OpenAiTone&>(*openai_default).model(), "gpt-5.4-nano");
  EXPECT_EQ(dynamic_cast<OpenAiTone&>(*openai_default).base_url(), server.base_url() + "/oa");
  EXPECT_EQ(dynamic_cast<OpenAiTone&>(*make(ProviderKind::OpenAI, "gpt-4o")).model(), "gpt-4o");
  auto anthropic = make(ProviderKind::Anthropic, "");
  EXPECT_EQ(dynamic_cast<AnthropicTone&>(*anthropic).model(), "claude-haiku-5-5");
  EXPECT_EQ(dynamic_cast<AnthropicTone&>(*anthropic).base_url(), server.base_url() + "/an");
  auto endpoint = make(custom, "");
  EXPECT_EQ(dynamic_cast<CustomEndpointTone&>(*endpoint).model(), "");  // no default for an endpoint
  EXPECT_EQ(dynamic_cast<CustomEndpointTone&>(*endpoint).url(), custom.url());
  // No key has been stored for this address yet. An endpoint is still built without one, since it
  // may not need any.
  EXPECT_FALSE(dynamic_cast<CustomEndpointTone&>(*endpoint).has_key());
  for (ProviderKind other : {ProviderKind::Google, ProviderKind::LocalQwen3, ProviderKind::Deepgram}) {
    auto stub = make(other, "x");
    ASSERT_NE(dynamic_cast<StubTone*>(stub.get()), nullptr) << domain::variant_name(other);
    EXPECT_EQ(dynamic_cast<StubTone&>(*stub).provider(), ProviderId(other));
  }

  // The stored keys are the ones that travel.
  server.script({Answer{200, chat_reply("ok")}});
  EXPECT_EQ(rewrite(*openai_default), ok("ok"));
  // The prefix comes from the injected base address and the rest from the back-end, so a factory
  // that ignored the base would show here.
  EXPECT_EQ(server.requests().back().target, "/oa/v1/chat/completions");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-oa");
  server.script({Answer{200, R"({"content":[{"text":"ok"}]})"}});
  EXPECT_EQ(rewrite(*anthropic), ok("ok"));
  EXPECT_EQ(server.requests().back().target, "/an/v1/messages");
  EXPECT_EQ(server.requests().back().header("x-api-key"), "sk-an");

  // The key is read on every call: once stored, the endpoint gets it.
  ASSERT_TRUE(keys->set(custom, "sk-cu"));
  EXPECT_TRUE(dynamic_cast<CustomEndpointTone&>(*make(custom, "m")).has_key());
}

TEST_F(FactoryTest, ToneFactoryWithoutKeyOrFailingStoreGivesStubs) {
  auto make = tone_factory(deps());
  // With no key stored the factory still returns a back-end; the failure comes when it is used, as
  // an error that names the provider.
  EXPECT_EQ(rewrite(*make(ProviderKind::OpenAI, "")), err("backend not configured for provider openai"));
  EXPECT_EQ(rewrite(*make(ProviderKind::Anthropic, "")), err("backend not configured for provider anthropic"));
  ASSERT_TRUE(keys->set(ProviderKind::OpenAI, "sk-oa"));
  // The OpenAI key is stored by now, so the stub that follows comes from the failing store alone.
  // A store that cannot be read is treated like one without a key.
  memory->fail_with("locked");
  EXPECT_NE(dynamic_cast<StubTone*>(make(ProviderKind::OpenAI, "").get()), nullptr);
  const ProviderId custom = ProviderId::custom(server.base_url());
  // A custom endpoint keeps its real back-end even when the store fails, and merely goes without
  // the key.
  EXPECT_FALSE(dynamic_cast<CustomEndpointTone&>(*make(custom, "m")).has_key());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FactoryTest, TranslateFactoryTable) {
  const ProviderId custom = ProviderId::custom(server.base_url() + "/v1/");
  auto make = translate_factory(deps());
  auto openai = make(ProviderKind::OpenAI, "");
  EXPECT_EQ(dynamic_cast<OpenAiTranslate&>(*openai).model(), "gpt-5-mini");
  // No base address means OpenAI itself; the factory sets one only for a custom endpoint.
  EXPECT_EQ(dynamic_cast<OpenAiTranslate&>(*openai).base_url(), std::nullopt);
  auto endpoint = make(custom, "");
  // Unlike the tone factory, which leaves the model of an endpoint empty, this one fills in
  // "default", and that word is sent as the model name.
  EXPECT_EQ(dynamic_cast<OpenAiTranslate&>(*endpoint).model(), "default");
  EXPECT_EQ(dynamic_cast<OpenAiTranslate&>(*endpoint).base_url(), custom.url());
  EXPECT_EQ(dynamic_cast<OpenAiTranslate&>(*make(ProviderKind::OpenAI, "gpt-4.1")).model(), "gpt-4.1");
  for (ProviderKind other : {ProviderKind::Anthropic, ProviderKind::Google, ProviderKind::LocalEuroLLM,
                             ProviderKind::LocalQwen3, ProviderKind::NuvekCloud}) {
    // Storing a key first shows that these providers get a stub because they have no translator
    // here, not because a key is missing.
    ASSERT_TRUE(keys->set(other, "sk-x"));
    auto stub = make(other, "m");
    ASSERT_NE(dynamic_cast<StubTranslate*>(stub.get()), nullptr) << domain::variant_name(other);
    EXPECT_EQ(dynamic_cast<StubTranslate&>(*stub).provider(), ProviderId(other));
  }

  // Without a key OpenAI still gets a real back-end with the empty key; the public address (injected) is used.
  server.script({Answer{200, chat_reply("Hallo")}});
  EXPECT_EQ(translate(*openai), ok("Hallo"));
  EXPECT_EQ(server.requests().back().target, "/oa/v1/chat/completions");
  // Keys for other providers are in the store by now, so this also shows that none of them is used
  // in place of the missing one.
  EXPECT_EQ(server.requests().back().header("authorization").value_or("<none>").find("sk-"), std::string::npos);
  ASSERT_TRUE(keys->set(custom, "sk-cu"));
  EXPECT_EQ(translate(*make(custom, "")), ok("Hallo"));
  // The path lacks "/oa", so the request went to the endpoint's own address and not to the one
  // injected for OpenAI.
  EXPECT_EQ(server.requests().back().target, "/v1/chat/completions");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-cu");
  EXPECT_EQ(PlainJson::parse(server.requests().back().body)["model"], "default");
}

TEST_F(FactoryTest, ServerToneFactoryMakesANewServerBackEndEachCall) {
  auto make = server_tone_factory(service());
  auto a = make();
  auto b = make();
  // Both are still alive, so different addresses do mean two objects and not one address used
  // twice.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->is_server());
  ASSERT_NE(dynamic_cast<ServerTone*>(a.get()), nullptr);
  server.script({Answer{200, R"({"text":"served"})"}});
  EXPECT_EQ(rewrite(*b), ok("served"));
  EXPECT_EQ(server.requests().back().target, "/v1/format");
}

}  // namespace
}  // namespace nuvek::workflows
