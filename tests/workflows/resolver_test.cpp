// The resolver's table, the back-end routing and the own-key fallback, with small fake back-ends.
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "workflow_support.hpp"
#include "workflows/capabilities.hpp"
#include "workflows/workflows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace nuvek::workflows {
namespace {

using domain::Language;
using domain::ProviderId;
using domain::ProviderKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Choice = stt::WorkflowSttChoice;

// Stands in for a tone back-end and signs its answer: "server" given "text" returns "server:text",
// and with ok false it returns the error "server failed". The tests read from that prefix which
// back-end did the work.
struct FakeTone final : ToneBackend {
  FakeTone(std::string name, bool ok) : name(std::move(name)), ok(ok) {}
  asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest) override {
    ++calls;
    if (!ok) co_return std::unexpected(name + " failed");
    co_return name + ":" + text;
  }
  std::string name;
  bool ok;
  int calls = 0;
};

// Signs its answer as the tone fake does, but cannot fail and ignores both languages. The target
// language is therefore checked on the resolved workflow, not on translated text.
struct FakeTranslate final : TranslateBackend {
  explicit FakeTranslate(std::string name) : name(std::move(name)) {}
  asio::awaitable<std::expected<std::string, std::string>> translate(std::string text, Language, Language) override {
    co_return name + ":" + text;
  }
  std::string name;
};

// Keys are held under the provider's stable key, such as "openai" or "anthropic". A provider with
// no entry counts as having no key, which is the starting state of each test.
struct FakeKeys final : KeySource {
  std::optional<std::string> lookup(const ProviderId& p) const override {
    auto it = keys.find(domain::stable_key(p));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> keys;
};

// The name of the back-end a routed object ends at, or the factory's label.
std::string tone_name(const std::shared_ptr<ToneBackend>& b) {
  // Recurses through the routing layers, so a RoutedTone around the fake named "server" reads
  // "routed(server)".
  if (auto r = std::dynamic_pointer_cast<RoutedTone>(b)) return "routed(" + tone_name(r->inner()) + ")";
  if (auto f = std::dynamic_pointer_cast<FakeTone>(b)) return f->name;
  // The type is neither routed nor a fake, as with the fallback wrapper. A null pointer fails both
  // casts too and ends here, so this label alone does not prove that a back-end exists.
  return "wrapped";
}
std::string translate_name(const std::shared_ptr<TranslateBackend>& b) {
  // No translation is a normal outcome, so null gets its own label here, unlike in tone_name.
  if (!b) return "none";
  if (auto r = std::dynamic_pointer_cast<RoutedTranslate>(b)) return "routed(" + translate_name(r->inner()) + ")";
  if (auto f = std::dynamic_pointer_cast<FakeTranslate>(b)) return f->name;
  return "?";
}

// Holds the inputs and counters that the resolver's hooks reach through the fixture. A test
// changes workflows, keys or flags first, then resolves, then reads the names, the telemetry and
// the counts.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_shared<FakeKeys>();
    router_ = std::make_shared<BackendRouter>();
    router_->keys = keys_;
    router_->server_tone = std::make_shared<FakeTone>("server", true);
    router_->server_translate = std::make_shared<FakeTranslate>("server-translate");
    // The label carries the arguments the router passed: OpenAI with model "gpt" gives
    // "factory:openai:gpt", and an empty model leaves a trailing colon. The lambda captures
    // nothing and copies tone_ok at the moment of the call, so a test must set the flag before the
    // back-end is made.
    router_->make_tone_backend = [](const ProviderId& p, std::string_view model) -> std::shared_ptr<ToneBackend> {
      return std::make_shared<FakeTone>("factory:" + domain::stable_key(p) + ":" + std::string(model), tone_ok);
    };
    router_->make_translate_backend = [](const ProviderId& p,
                                         std::string_view model) -> std::shared_ptr<TranslateBackend> {
      return std::make_shared<FakeTranslate>("factory:" + domain::stable_key(p) + ":" + std::string(model));
    };
    styles_ = std::make_shared<ToneStyleStore>(tmp_.db());
    ASSERT_TRUE(upsert_tone_style(tmp_.db(), ToneStyleRow{"default", "Default", "p", std::nullopt, "server", 1, 1}));
    // The capital in "Server" is deliberate: a later test relies on this style not counting as a
    // server one.
    ASSERT_TRUE(upsert_tone_style(tmp_.db(), ToneStyleRow{"mine", "Mine", "be brief", std::nullopt, "Server", {}, {}}));
  }

  // Builds a new resolver on each call, with its own empty cache, so a change to a workflow
  // between two calls is seen. The hooks capture the fixture, so the resolver must not outlive the
  // test.
  StoreWorkflowResolver resolver() {
    ResolverParts parts;
    parts.lookup = [this](std::string_view id) -> std::optional<Workflow> {
      // Counted before the search, so failed lookups count as well.
      ++lookups_;
      auto it = workflows_.find(std::string(id));
      if (it == workflows_.end()) return std::nullopt;
      return it->second;
    };
    parts.router = router_;
    parts.tone_styles = styles_;
    parts.fallback_enabled = [] { return true; };
    // The name differs from the router's "server" on purpose: it tells a server back-end made on
    // demand from the shared one that routing returns.
    parts.make_server_tone = [this]() -> std::shared_ptr<ToneBackend> {
      ++server_tones_;
      return std::make_shared<FakeTone>("fresh-server", server_ok);
    };
    parts.telemetry = [this](std::string_view provider, std::string_view kind) {
      telemetry_.push_back(std::string(provider) + " " + std::string(kind));
    };
    parts.cache = empty_keyed_maps();
    parts.read_translate_target = [this] { return target_; };
    return StoreWorkflowResolver(std::move(parts));
  }

  // Stores a plain user workflow and returns a reference into the map. std::map keeps that
  // reference valid when other ids are added, so tests go on editing it between two resolves.
  // Adding the same id again resets the workflow to its plain form.
  Workflow& add(std::string id) { return workflows_[id] = test::user_workflow(id); }

  // Runs one rewrite to its end on a runtime of its own and folds the result into a string, with
  // errors marked by "error: ".
  std::string rewrite(const std::shared_ptr<ToneBackend>& b) {
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // The lambda is a coroutine and reads b from its closure, so the closure has to live until the
    // coroutine is done. block_on waits for that before the temporary goes away.
    auto r = rt.block_on([b]() -> asio::awaitable<std::expected<std::string, std::string>> {
      auto rewriting = b->rewrite("text", ToneRequest{});
      co_return co_await std::move(rewriting);
    });
    return r ? *r : "error: " + r.error();
  }

  // Static so that the captureless factory lambda can read it. It therefore outlasts a single
  // test, and a test that clears it must set it back.
  static inline bool tone_ok = true;
  bool server_ok = true;
  test::TempDb tmp_;
  std::shared_ptr<FakeKeys> keys_;
  std::shared_ptr<BackendRouter> router_;
  std::shared_ptr<ToneStyleStore> styles_;
  std::map<std::string, Workflow> workflows_;
  int lookups_ = 0;
  int server_tones_ = 0;
  std::vector<std::string> telemetry_;
  Language target_ = Language::English;
};

TEST_F(ResolverTest, UnknownOrEmptyIdResolvesToTheBuiltInDefault) {
  for (const char* id : {"", "unknown"}) {
    auto s = resolver().resolve_workflow(id, false);
    EXPECT_EQ(tone_name(s.tone), "routed(server)") << id;
    ASSERT_TRUE(s.style) << id;
    EXPECT_EQ(s.style->id, "default");
    // The source of the "default" style is exactly "server", so it is not custom.
    EXPECT_FALSE(s.style->custom);
    EXPECT_FALSE(s.skip_tone);
    EXPECT_EQ(s.translate, nullptr);
    EXPECT_EQ(s.target, std::nullopt);
    EXPECT_EQ(s.language, Language::Auto);
  }
  EXPECT_EQ(lookups_, 1);  // the empty id is not looked up
}

// With the second argument true, translation is on for every workflow. The local speech model and
// the OpenAI tone model with a key would each change the tone back-end otherwise. Here both are
// passed over for a new server back-end with no wrapper.
TEST_F(ResolverTest, GlobalTranslationUsesTheServerUnwrappedAndTheSettingsTarget) {
  auto& w = add("w");
  w.stt_model = ModelRef::of(ProviderKind::LocalParakeet, "p");
  w.tone_model = ModelRef::of(ProviderKind::OpenAI, "gpt");
  keys_->keys["openai"] = "k";
  target_ = Language::French;
  auto s = resolver().resolve_workflow("w", true);
  EXPECT_EQ(tone_name(s.tone), "fresh-server");
  EXPECT_EQ(translate_name(s.translate), "routed(server-translate)");
  // The workflow names no target yet, so the one from the settings is used.
  EXPECT_EQ(s.target, Language::French);

  // A target on the workflow itself wins over the French in the settings.
  w.translate_target_language = Language::German;
  EXPECT_EQ(resolver().resolve_workflow("w", true).target, Language::German);
}

TEST_F(ResolverTest, ToneStyleNoneSkipsToneAndLooksUpNoStyle) {
  auto& w = add("w");
  // The id "none" switches tone off, which differs from an id that matches no style: the last
  // check below looks for a missing style, and it does not fall back to "default".
  w.tone_style_id = "none";
  auto s = resolver().resolve_workflow("w", false);
  EXPECT_TRUE(s.skip_tone);
  EXPECT_EQ(s.style, std::nullopt);

  w.tone_style_id = "mine";  // source "Server" is not exactly "server": custom
  s = resolver().resolve_workflow("w", false);
  ASSERT_TRUE(s.style);
  EXPECT_TRUE(s.style->custom);
  EXPECT_EQ(s.style->prompt, "be brief");
  w.tone_style_id = "missing";
  EXPECT_EQ(resolver().resolve_workflow("w", false).style, std::nullopt);
}

// The second argument is false, yet a translate back-end appears: a translate model on the
// workflow is enough to turn translation on. The empty model id is passed through to the factory
// as it is.
TEST_F(ResolverTest, WorkflowTranslateModelRoutes) {
  auto& w = add("w");
  w.translate_model = ModelRef::of(ProviderKind::OpenAI, "");
  w.translate_target_language = Language::Polish;
  auto s = resolver().resolve_workflow("w", false);
  // OpenAI without a key still gets its real translate back-end (the factory decides).
  EXPECT_EQ(translate_name(s.translate), "factory:openai:");
  EXPECT_EQ(s.target, Language::Polish);
}

// One row of the speech-to-text table. A row with warns set expects the automatic choice together
// with a log line naming the provider.
struct SttCase {
  ModelRef model;
  Choice expected;
  bool warns = false;
};

// Local providers keep just the model id and own-key providers keep provider and model. The cloud
// ones split: NuvekCloud drops its model id, while NuvekOpenAI and NuvekParakeet pass theirs on
// with a provider name. Anthropic and the custom endpoint cannot transcribe here, so they end at
// the automatic choice.
TEST_F(ResolverTest, SpeechToTextChoices) {
  const SttCase cases[] = {
      {ModelRef::use_default(), Choice{Choice::Automatic{}}},
      {ModelRef::of(ProviderKind::LocalParakeet, "v3"), Choice{Choice::Local{"v3"}}},
      {ModelRef::of(ProviderKind::LocalQwen3ASR, "q"), Choice{Choice::Local{"q"}}},
      {ModelRef::of(ProviderKind::NuvekCloud, "dropped"), Choice{Choice::Cloud{}}},
      {ModelRef::of(ProviderKind::NuvekOpenAI, "m"), Choice{Choice::Cloud{"openai", "m"}}},
      {ModelRef::of(ProviderKind::NuvekParakeet, "m"), Choice{Choice::Cloud{"parakeet", "m"}}},
      {ModelRef::of(ProviderKind::Deepgram, "nova"), Choice{Choice::OwnKey{ProviderKind::Deepgram, "nova"}}},
      {ModelRef::of(ProviderKind::Anthropic, "c"), Choice{Choice::Automatic{}}, true},
      {ModelRef::of(ProviderId::custom("https://e.test"), "c"), Choice{Choice::Automatic{}}, true},
  };
  for (const auto& c : cases) {
    std::string captured;
    // Installed anew on each pass, because the string it writes to lives for just one pass. This
    // also keeps a warning from one row out of the check for the next.
    log::install_for_test(log::Options{.colour = false}, &captured);
    add("w").stt_model = c.model;
    EXPECT_EQ(resolver().resolve_stt_choice("w").choice, c.expected.choice);
    // The rows that warn all hold an explicit model, which is what makes the dereference below
    // valid.
    if (c.warns) {
      EXPECT_THAT(captured, HasSubstr("resolve_stt: provider " + domain::log_name(c.model.explicit_model->provider) +
                                      " not STT-capable; using Default"));
    } else {
      // Asks for complete silence, so a stray log line on a supported provider fails the test as
      // well.
      EXPECT_THAT(captured, IsEmpty());
    }
  }
  // Lets go of the pointer to the last captured string, which no longer exists after the loop.
  log::install_for_test(log::Options{.colour = false});
}

// A set language gives its code both as the main hint and as the one entry of the list. With no
// workflow the hint is "auto" and the list is empty.
TEST_F(ResolverTest, LanguageHintFollowsTheSourceLanguage) {
  add("w").source_language = Language::Greek;
  EXPECT_EQ(resolver().language_hint_for("w"), (domain::LanguageHint{"el", {"el"}}));
  EXPECT_EQ(resolver().language_hint_for(""), (domain::LanguageHint{"auto", {}}));
}

// The workflow sets no tone model, so the tone comes from the router's shared server back-end. The
// local speech provider alone brings in the wrapper, and the telemetry is booked under that
// provider. The answer "server:text" instead of "fresh-server:text" shows that the fallback itself
// was not used.
TEST_F(ResolverTest, LocalSpeechModelWrapsEvenAServerToneInTheFallback) {
  add("w").stt_model = ModelRef::of(ProviderKind::LocalParakeet, "v3");
  auto s = resolver().resolve_workflow("w", false);
  EXPECT_EQ(tone_name(s.tone), "wrapped");
  EXPECT_EQ(rewrite(s.tone), "server:text");
  EXPECT_THAT(telemetry_, ElementsAre(domain::stable_key(ProviderKind::LocalParakeet) + " success"));
}

// The failing own-key back-end is tried first, then the wrapper asks a new server back-end for the
// same text. Telemetry keeps that order, with the second attempt booked under "fallback.server".
TEST_F(ResolverTest, OwnKeyToneFallsBackToTheServerAndRecordsBoth) {
  auto& w = add("w");
  w.tone_model = ModelRef::of(ProviderKind::Anthropic, "claude");
  keys_->keys["anthropic"] = "k";
  tone_ok = false;
  auto s = resolver().resolve_workflow("w", false);
  EXPECT_EQ(rewrite(s.tone), "fresh-server:text");
  EXPECT_THAT(telemetry_, ElementsAre("anthropic failure", "fallback.server success"));

  // Telemetry adds up over the whole test, so the second half needs an empty list.
  telemetry_.clear();
  server_ok = false;
  s = resolver().resolve_workflow("w", false);
  // When both attempts fail, the caller gets the server's error and not the first one.
  EXPECT_EQ(rewrite(s.tone), "error: fresh-server failed");
  EXPECT_THAT(telemetry_, ElementsAre("anthropic failure", "fallback.server failure"));
  // The flag is static and would make the factory fail in later tests. The checks above are
  // EXPECTs, which do not leave the test early, so this line is reached even when one of them
  // fails.
  tone_ok = true;
}

// Without a key there is no fallback wrapper: the factory's back-end is handed out directly, so
// its own error would reach the caller.
TEST_F(ResolverTest, OwnKeyToneWithoutKeyIsTheFactoryStubUnwrapped) {
  add("w").tone_model = ModelRef::of(ProviderKind::OpenAI, "gpt");
  auto s = resolver().resolve_workflow("w", false);
  EXPECT_EQ(tone_name(s.tone), "factory:openai:gpt");
}

// When key is true, the test stores a key for the provider of the row's model before routing.
struct RouteCase {
  ModelRef model;
  bool key = false;
  std::string tone;
};

// Asks the router directly, so no fallback wrapper appears in the names. The two Deepgram rows
// differ only in the key: without one the factory gets the request, with one it goes to the
// server.
TEST_F(ResolverTest, ToneRouting) {
  const RouteCase cases[] = {
      {ModelRef::use_default(), false, "routed(server)"},
      {ModelRef::of(ProviderKind::AppleFoundation, "m"), false, "routed(server)"},
      {ModelRef::of(ProviderKind::LocalEuroLLM, "m"), false, "routed(server)"},
      {ModelRef::of(ProviderKind::LocalQwen3, "m"), false,
       "factory:" + domain::stable_key(ProviderKind::LocalQwen3) + ":m"},
      {ModelRef::of(ProviderKind::Google, "g"), false, "factory:" + domain::stable_key(ProviderKind::Google) + ":g"},
      {ModelRef::of(ProviderKind::Deepgram, "d"), false, "factory:deepgram:d"},
      {ModelRef::of(ProviderKind::Deepgram, "d"), true, "routed(server)"},
      {ModelRef::of(ProviderId::custom("https://e.test"), ""), false, "factory:custom:https://e.test:"},
  };
  for (const auto& c : cases) {
    // Without this, the Deepgram key would still be there for the row after it.
    keys_->keys.clear();
    if (c.key) keys_->keys[domain::stable_key(c.model.explicit_model->provider)] = "k";
    EXPECT_EQ(tone_name(router_->tone_backend_for(c.model)), c.tone);
  }
}

// RoutedTone passes the question on to the back-end it holds, so the answer survives two layers of
// routing. FakeTone does not override is_server, and the last check shows that this reads as
// false.
TEST(RoutedTone, IsTheServerExactlyWhenItsInnerBackEndIs) {
  struct ServerLike final : ToneBackend {
    asio::awaitable<std::expected<std::string, std::string>> rewrite(std::string text, ToneRequest) override {
      co_return text;
    }
    bool is_server() const override { return true; }
  };
  EXPECT_TRUE(RoutedTone(std::make_shared<ServerLike>()).is_server());
  EXPECT_TRUE(RoutedTone(std::make_shared<RoutedTone>(std::make_shared<ServerLike>())).is_server());
  EXPECT_FALSE(RoutedTone(std::make_shared<FakeTone>("own-key", true)).is_server());
}

// No translate model and the default model route alike. LocalEuroLLM goes to the factory here,
// although for tone the same provider is routed to the server.
TEST_F(ResolverTest, TranslateRouting) {
  struct Case {
    std::optional<ModelRef> model;
    std::string name;
  };
  const Case cases[] = {
      {std::nullopt, "routed(server-translate)"},
      {ModelRef::use_default(), "routed(server-translate)"},
      {ModelRef::of(ProviderKind::AppleTranslation, "a"), "routed(server-translate)"},
      {ModelRef::of(ProviderKind::NuvekOpenAI, "a"), "routed(server-translate)"},
      {ModelRef::of(ProviderKind::LocalEuroLLM, "e"),
       "factory:" + domain::stable_key(ProviderKind::LocalEuroLLM) + ":e"},
      {ModelRef::of(ProviderId::custom("https://e.test"), ""), "factory:custom:https://e.test:"},
  };
  for (const auto& c : cases) {
    Workflow w = test::user_workflow("w");
    w.translate_model = c.model;
    EXPECT_EQ(translate_name(router_->select_translate_backend(w)), c.name);
  }
}

TEST(Capabilities, TableEntries) {
  EXPECT_TRUE(provider_capabilities(ProviderKind::OpenAI).requires_key);
  EXPECT_FALSE(provider_capabilities(ProviderId::custom("")).requires_key);
  EXPECT_EQ(provider_capabilities(ProviderId::custom("")).hosting, ProviderHosting::CustomEndpoint);
  EXPECT_TRUE(provider_capabilities(ProviderKind::LocalParakeet).languages.empty());
  EXPECT_EQ(provider_capabilities(ProviderKind::LocalEuroLLM).languages.size(), 35u);
  EXPECT_EQ(provider_capabilities(ProviderKind::AppleTranslation).languages.size(), 19u);
  EXPECT_EQ(provider_capabilities(ProviderKind::LocalQwen3ASR).languages.size(), 24u);
  // The cast needs the enum values to run from 0 without gaps. The bound i + 1 leaves out the last
  // value.
  for (size_t i = 0; i + 1 < domain::kProviderKindCount; ++i) {
    auto kind = static_cast<ProviderKind>(i);
    // Only these two providers may carry a minimum system version. The comparison below works both
    // ways: it fails if one of them lacks it or if another kind has it.
    bool apple = kind == ProviderKind::AppleFoundation || kind == ProviderKind::AppleTranslation;
    EXPECT_EQ(provider_capabilities(kind).min_os_version.has_value(), apple) << i;
  }
}

}  // namespace
}  // namespace nuvek::workflows

namespace nuvek::workflows {
namespace {

TEST(WorkflowLookup, ReadErrorsAndMissingWorkflowsAreNoWorkflow) {
  test::TempDb tmp;
  test::TestSettings settings;
  auto state =
      std::make_shared<WorkflowsState>(tmp.db(), settings.settings(), std::make_shared<test::RecordingEvents>());
  // Written after the state is built, so the start-up migrations do not meet this row. The body
  // "{" is broken JSON, and the lookup turns the read error into no workflow, just as it does for
  // an unknown id.
  ASSERT_TRUE(upsert_workflow(tmp.db(), WorkflowRow{"bad", "{", 1, false}));
  auto lookup = workflow_lookup(state);
  EXPECT_EQ(lookup("bad"), std::nullopt);
  EXPECT_EQ(lookup("nothing"), std::nullopt);
  // The test never stores this row: building the state seeded it.
  EXPECT_EQ(lookup("default"), seed_default_workflow());
}

TEST(Telemetry, LogsProviderAndKind) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  workflow_telemetry_logger()("openai", "failure");
  EXPECT_THAT(captured, HasSubstr("nuvek_core::workflows::telemetry: workflow telemetry provider=openai kind=failure"));
  // Detaches the log from the local string before that string is destroyed.
  log::install_for_test(log::Options{.colour = false});
}

}  // namespace
}  // namespace nuvek::workflows
