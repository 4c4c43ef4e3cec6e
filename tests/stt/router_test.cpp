// The recogniser router: the route table over settings, local-model state and workflow choice, the labels of
// each path, and the fallbacks to the cloud with their warnings.
#include "http_test_server.hpp"
#include "settings/stored_form_internal.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "stt/byok.hpp"
#include "stt/router.hpp"
#include "support/gated_credential_store.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <unistd.h>

namespace nuvek::stt {
namespace {

using domain::ProviderId;
using domain::ProviderKind;
using ::testing::HasSubstr;
using Choice = WorkflowSttChoice;

// Serves as the requested model, the active profile and the fake local engine's label, so by
// default these agree.
constexpr const char* kProfile = "parakeet-tdt-0.6b-v3-onnx-dyn";
// The one key value that store_key() saves, whatever the account.
constexpr const char* kRouterKey = "dg-key-91f2-secret";
// The common end of the fallback warnings, so counting it counts warnings for any provider. It
// views a whole literal, which is why data() can be used as a C string below.
constexpr std::string_view kWarningTail = "; falling back to Nuvek cloud";

// The local-model check as the speech-model subsystem promises it, with a counter of install verifications.
class FakeLocalModels final : public LocalModelState {
 public:
  bool enabled = true;
  std::optional<std::string> active = kProfile;
  bool verified = true;
  // Mutable because the const check counts, and atomic because the router may ask from a runtime
  // thread.
  mutable std::atomic<int> verifications{0};

  bool parakeet_enabled() const override { return enabled; }
  std::optional<std::string> active_profile_id() const override { return active; }
  LocalModelReadiness local_model_ready(const std::optional<std::string>& requested,
                                        const std::optional<std::string>& active_id, bool flag) const override {
    LocalModelReadiness r;
    // Two missing ids would compare equal, so a request must first exist and be non-empty; it must
    // then match the active id and be a known Parakeet id.
    r.requested_is_active =
        requested && !requested->empty() && requested == active_id && is_parakeet_model_id(*requested);
    // Verification is counted only once the cheaper conditions and the flag hold, so the counter
    // shows whether a route decision got this far.
    if (r.requested_is_active && flag) {
      ++verifications;
      r.install_verified = verified;
    }
    return r;
  }
};

class FakeWorkflows final : public WorkflowSttSource {
 public:
  // The transparent comparison lets find() take a string_view without building a string.
  std::map<std::string, Choice, std::less<>> choices;
  WorkflowSttChoice resolve_stt_choice(std::string_view id) const override {
    auto it = choices.find(id);
    // An id without an entry resolves to Automatic, not to an error.
    return it == choices.end() ? Choice{Choice::Automatic{}} : it->second;
  }
};

class FakePreparedLocal final : public PreparedStt {
 public:
  explicit FakePreparedLocal(std::string id) : id_(std::move(id)) {}
  // Ignores the samples and returns fixed words that differ from those of the cloud and own-key
  // paths, so a test can tell by the text which path ran.
  asio::awaitable<SttResult<Transcript>> transcribe(Samples) override {
    co_return Transcript{"local words", "parakeet (local:" + id_ + ")", std::nullopt};
  }

 private:
  std::string id_;
};

class FakeLocalStt final : public SttEngine {
 public:
  std::atomic<int> prepares{0};
  SttLabel label() const override { return {kProfile, SttPrecision::Fp32}; }
  asio::awaitable<std::expected<PreparedRecogniser, PrepareError>> prepare() override {
    ++prepares;
    // The prepared recogniser carries the engine's own label, so label() and prepare() agree on
    // the local path.
    co_return PreparedRecogniser{label(), std::make_shared<FakePreparedLocal>(kProfile)};
  }
  asio::awaitable<SttResult<Transcript>> transcribe(Samples) override {
    co_return Transcript{"local words", std::string("parakeet (local:") + kProfile + ")", std::nullopt};
  }
};

// What the cloud transcriber was asked for. Configuration and samples are left out, so two calls
// are equal when provider and model match, including when both are absent.
struct ServerCall {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool operator==(const ServerCall&) const = default;
};

// Gives each test its own settings folder, in-memory keys, fake local engine and recorded cloud,
// wired together by make_router(). The fakes are shared pointers, so a test can change them after
// a router was built and the router sees the change. The runtime is a member and so exists before
// the constructor body asks for its executor.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Process id and test name keep tests that run at the same time in separate folders. Leftovers
    // from an earlier process with the same id are removed before the settings open.
    folder = std::filesystem::temp_directory_path() / ("nuvek-router-test-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    settings.emplace(folder);
    auto t = make_byok_transport(rt.blocking_executor());
    // The .invalid names are reserved and don't resolve, so an own-key request that a test didn't
    // plan for can't reach a real provider.
    byok_deps = ByokBackendDeps{keys, *t, ByokBaseUrls{"http://o.invalid", "http://d.invalid", "http://e.invalid"}};
  }
  ~RouterTest() override { std::filesystem::remove_all(folder); }

  // Builds a router from the fakes; a test may replace the local engine or the route function.
  // Without a route function, the default one runs select_stt_route again on each call instead of
  // fixing the result here.
  SttRouter make_router(std::shared_ptr<SttEngine> local_engine = nullptr, std::function<SttRoute()> route = nullptr) {
    if (!route) {
      SttRouteInputs inputs{*settings, local, workflows};
      route = [inputs] { return select_stt_route(inputs); };
    }
    // The key dependencies are copied now, so a test that changes a base URL must do so before it
    // calls make_router(). The call list and its mutex stay shared with the fixture.
    auto deps = byok_deps;
    auto calls = server_calls;
    auto mutex = server_mutex;
    // Stands in for the cloud session: it records the provider and model and returns fixed words.
    // As a coroutine lambda it reads its captures from the lambda object, so that object must live
    // until the call has finished.
    ServerTranscriber transcriber = [calls, mutex](std::optional<std::string> p, std::optional<std::string> m,
                                                   ServerSttConfig, Samples) -> asio::awaitable<SttResult<Transcript>> {
      {
        std::lock_guard lock(*mutex);
        calls->push_back(ServerCall{p, m});
      }
      // The raw text "raw" is set only on this path; the local fakes leave it empty.
      co_return Transcript{"cloud words", server_source_label(p, m), "raw"};
    };
    return SttRouter(
        local_engine ? local_engine : local_stt, std::make_shared<ServerSttConfig>(),
        [deps](const ProviderId& p, std::string_view m) { return make_stt_byok_backend(deps, p, m); }, std::move(route),
        rt.blocking_executor(), std::move(transcriber));
  }

  void set(std::string_view key, std::string_view value) {
    // Writes through the settings' internal stored form, by key. A failed ASSERT leaves only this
    // helper, and the calling test runs on.
    ASSERT_TRUE(::nuvek::settings::detail::stored(*settings).set_string(key, value).has_value());
  }
  // Uses the single id "wf-1" and overwrites its choice, so a second call switches the active
  // workflow's choice instead of adding a workflow.
  void use_workflow(Choice choice) {
    workflows->choices.insert_or_assign("wf-1", std::move(choice));
    set(kActiveWorkflowKey, "wf-1");
  }
  void store_key(std::string_view account) { ASSERT_TRUE(keys->set(kByokKeyService, account, kRouterKey).has_value()); }
  // Returns a copy taken under the lock, so a test can compare it while the transcriber is free to
  // add more.
  std::vector<ServerCall> calls() {
    std::lock_guard lock(*server_mutex);
    return *server_calls;
  }

  std::filesystem::path folder;
  std::optional<settings::Settings> settings;
  std::shared_ptr<FakeLocalModels> local = std::make_shared<FakeLocalModels>();
  std::shared_ptr<FakeWorkflows> workflows = std::make_shared<FakeWorkflows>();
  std::shared_ptr<FakeLocalStt> local_stt = std::make_shared<FakeLocalStt>();
  std::shared_ptr<platform::MemoryCredentialStore> keys = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<std::vector<ServerCall>> server_calls = std::make_shared<std::vector<ServerCall>>();
  std::shared_ptr<std::mutex> server_mutex = std::make_shared<std::mutex>();
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  ByokBackendDeps byok_deps;
  std::vector<int16_t> samples = std::vector<int16_t>(160, 100);
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". That makes no difference for the warning texts searched here.
size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One row of the route table. The defaults describe a verified, active local profile that nobody
// requested and no active workflow, so a row that names only its results expects the cloud.
struct RouteCase {
  // Also names the row's settings folder, so two rows need different names.
  std::string name;
  std::optional<std::string> requested;  // "settings.activeSpeechModelId"
  bool enabled = true;
  std::optional<std::string> active = kProfile;
  bool verified = true;
  std::optional<Choice> workflow;  // none: no active workflow
  SttRoute route;
  SttLabel label;
  // The number of install checks expected from one route decision.
  int verifications = 0;
};

// Checks each row in three ways that must agree: the route itself, the label the router shows, and
// the label of what prepare() returns.
TEST_F(RouterTest, EachSettingAndWorkflowCombinationTakesItsRouteAndLabel) {
  const SttLabel local_label{kProfile, SttPrecision::Fp32};
  const SttLabel cloud{"server-ws", SttPrecision::NotApplicable};
  auto na = [](std::string id) { return SttLabel{std::move(id), SttPrecision::NotApplicable}; };
  // Local readiness is worked out even when the workflow then picks the cloud: the Deepgram row
  // with a requested local model expects one verification. A request that fails an earlier
  // condition expects none.
  const std::vector<RouteCase> cases{
      {.name = "no workflow, local requested, active, allowed and verified",
       .requested = kProfile,
       .route = SttRoute::local(),
       .label = local_label,
       .verifications = 1},
      {.name = "no workflow, nothing requested", .route = SttRoute::server(), .label = cloud},
      {.name = "an empty request counts as none", .requested = "", .route = SttRoute::server(), .label = cloud},
      {.name = "requested differs from the active profile",
       .requested = "parakeet-tdt-0.6b-v3",
       .route = SttRoute::server(),
       .label = cloud},
      {.name = "no active profile",
       .requested = kProfile,
       .active = std::nullopt,
       .route = SttRoute::server(),
       .label = cloud},
      {.name = "local models disabled by the service: no verification",
       .requested = kProfile,
       .enabled = false,
       .route = SttRoute::server(),
       .label = cloud},
      {.name = "install fails verification",
       .requested = kProfile,
       .verified = false,
       .route = SttRoute::server(),
       .label = cloud,
       .verifications = 1},
      {.name = "automatic workflow, local ready",
       .requested = kProfile,
       .workflow = Choice{Choice::Automatic{}},
       .route = SttRoute::local(),
       .label = local_label,
       .verifications = 1},
      {.name = "automatic workflow, local not ready",
       .workflow = Choice{Choice::Automatic{}},
       .route = SttRoute::server(),
       .label = cloud},
      {.name = "local Parakeet workflow, local ready (any Parakeet id runs the active profile)",
       .requested = kProfile,
       .workflow = Choice{Choice::Local{"parakeet-tdt-0.6b-v3-fast"}},
       .route = SttRoute::local(),
       .label = local_label,
       .verifications = 1},
      {.name = "local Parakeet workflow, local not ready",
       .workflow = Choice{Choice::Local{kProfile}},
       .route = SttRoute::server(),
       .label = cloud},
      {.name = "local workflow with a model that is not Parakeet",
       .requested = kProfile,
       .workflow = Choice{Choice::Local{"whisper-large-v3"}},
       .route = SttRoute::server(),
       .label = cloud,
       .verifications = 1},
      {.name = "cloud workflow with provider and model, local ready",
       .requested = kProfile,
       .workflow = Choice{Choice::Cloud{"deepgram", "nova-3"}},
       .route = SttRoute::server("deepgram", "nova-3"),
       .label = na("server-ws:deepgram:nova-3"),
       .verifications = 1},
      {.name = "cloud workflow with provider only",
       .workflow = Choice{Choice::Cloud{"deepgram", std::nullopt}},
       .route = SttRoute::server("deepgram"),
       .label = na("server-ws:deepgram")},
      {.name = "cloud workflow with model only",
       .workflow = Choice{Choice::Cloud{std::nullopt, "fast"}},
       .route = SttRoute::server(std::nullopt, "fast"),
       .label = na("server-ws:fast")},
      {.name = "cloud workflow with neither",
       .workflow = Choice{Choice::Cloud{}},
       .route = SttRoute::server(),
       .label = cloud},
      {.name = "own key, OpenAI, key stored",
       .workflow = Choice{Choice::OwnKey{ProviderKind::OpenAI, "whisper-1"}},
       .route = SttRoute::byok(ProviderKind::OpenAI, "whisper-1"),
       .label = na("openai:whisper-1")},
      {.name = "own key, ElevenLabs, default model",
       .workflow = Choice{Choice::OwnKey{ProviderKind::ElevenLabs, ""}},
       .route = SttRoute::byok(ProviderKind::ElevenLabs, ""),
       .label = na("elevenlabs:scribe_v2")},
      {.name = "own key, Deepgram, no key stored: the cloud label",
       .workflow = Choice{Choice::OwnKey{ProviderKind::Deepgram, "nova-3"}},
       .route = SttRoute::byok(ProviderKind::Deepgram, "nova-3"),
       .label = cloud},
  };
  // Deepgram gets no key on purpose. Its row still expects the own-key route, because the route
  // follows the choice alone; the missing key shows only in the label, which turns into the
  // cloud's.
  store_key("openai");
  store_key("elevenlabs");

  std::string captured;
  // Trace level lets through messages of every level, so the count after the loop would also
  // notice a warning logged at a lower level.
  log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Trace)}, &captured);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store: remove what the previous one set.
    settings.emplace(folder / c.name);
    if (c.requested) set(kActiveSpeechModelKey, *c.requested);
    if (c.workflow) use_workflow(*c.workflow);
    local->enabled = c.enabled;
    local->active = c.active;
    local->verified = c.verified;
    // Reset before the single decision below and read right after it. The router decides again for
    // label() and prepare(), which would raise the count.
    local->verifications = 0;

    EXPECT_EQ(select_stt_route(SttRouteInputs{*settings, local, workflows}), c.route);
    EXPECT_EQ(local->verifications.load(), c.verifications);
    auto router = make_router();
    EXPECT_EQ(router.label(), c.label);
    auto prepared = rt.block_on(router.prepare());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().error.display();
    EXPECT_EQ(prepared->label, c.label);
  }
  // Installs a log without the capture, since the string is local to this test.
  log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Info)});
  // Only the prepare of the case without a key warned; label never does.
  EXPECT_EQ(count(captured, kWarningTail), 1u) << captured;
  EXPECT_EQ(count(captured, "BYOK STT key missing for Deepgram; falling back to Nuvek cloud"), 1u);
}

// The active workflow key holds the boolean true instead of a text. The choice stored under "wf-1"
// would give a route with provider "openai" and model "x"; the expected route names neither.
TEST_F(RouterTest, AWorkflowIdThatIsNotTextCountsAsNoWorkflow) {
  workflows->choices.insert_or_assign("wf-1", Choice{Choice::Cloud{"openai", "x"}});
  ASSERT_TRUE(::nuvek::settings::detail::stored(*settings).set_bool(kActiveWorkflowKey, true).has_value());
  EXPECT_EQ(select_stt_route(SttRouteInputs{*settings, local, workflows}), SttRoute::server());
}

// Covers three ways an own-key choice can be unusable: no key stored, a store that fails, and a
// provider that offers no speech recognition. All three end in the cloud, with one warning for
// each prepare or direct transcription.
TEST_F(RouterTest, AMissingOwnKeyFallsBackToTheCloudWithOneWarningPerCall) {
  struct Case {
    ProviderId provider;
    std::string shown;
    bool store_fails;
  };
  const std::vector<Case> cases{
      {ProviderKind::OpenAI, "OpenAI", false},
      {ProviderKind::Deepgram, "Deepgram", false},
      {ProviderKind::ElevenLabs, "ElevenLabs", true},  // the store fails: the same as no key
      {ProviderKind::Anthropic, "Anthropic", false},   // not a speech provider, even with a key
  };
  // Anthropic has a key, so its fallback can't be put down to a missing one, although the warning
  // uses the same words.
  store_key("anthropic");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Passing nullopt clears the failure, so it lasts for the ElevenLabs row only.
    keys->fail_with(c.store_fails ? std::optional<std::string>("store locked") : std::nullopt);
    use_workflow(Choice{Choice::OwnKey{c.provider, "m1"}});
    auto router = make_router();
    // No transcription is running at this point, so the list can be cleared without the lock.
    server_calls->clear();

    std::string captured;
    log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Trace)}, &captured);
    EXPECT_EQ(router.label(), (SttLabel{"server-ws", SttPrecision::NotApplicable}));
    // Asking for the label must stay silent, even though it already shows the fallback.
    EXPECT_EQ(count(captured, kWarningTail), 0u);

    auto prepared = rt.block_on(router.prepare());
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->label, (SttLabel{"server-ws", SttPrecision::NotApplicable}));
    EXPECT_EQ(count(captured, kWarningTail), 1u);
    // Using the prepared recogniser must not warn again, because the fallback was reported when it
    // was prepared.
    auto from_prepared = rt.block_on(transcribe_prepared(*prepared, samples));

    auto direct = rt.block_on(router.transcribe(samples));
    // Stops capturing before the string goes out of scope at the end of this pass.
    log::install_for_test(log::Options{false, log::Filter::with_default(log::Level::Info)});

    // Two warnings in total: one from prepare() and one from the direct transcribe(). The call
    // through the prepared recogniser adds none.
    EXPECT_EQ(count(captured, "BYOK STT key missing for " + c.shown + kWarningTail.data()), 2u) << captured;
    EXPECT_THAT(captured, HasSubstr("nuvek_core::stt::router"));
    ASSERT_TRUE(from_prepared.has_value());
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->label, "server-ws");
    // Both transcriptions reached the cloud without provider or model, so the own-key choice "m1"
    // is not passed on to it.
    EXPECT_EQ(calls(), (std::vector<ServerCall>{{}, {}}));
  }
}

// A keyring that takes its time holds a thread of the blocking pool, never the only worker: another task runs
// while the key is being read, at prewarm (prepare) and at transcription alike.
TEST_F(RouterTest, ASlowKeyringNeverHoldsTheRuntimesWorker) {
  // Both entry points read the key, so each is tried with a fresh runtime, store and router.
  for (bool transcribing : {false, true}) {
    SCOPED_TRACE(transcribing ? "transcribe" : "prepare");
    // With a single worker, a key read on that thread would leave nothing to run the second task.
    runtime::Runtime one{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    auto slow = std::make_shared<nuvek::test::GatedCredentialStore>();
    ASSERT_TRUE(slow->set(kByokKeyService, "deepgram", kKey));
    auto deps = byok_deps;
    deps.credentials = slow;
    SttRouter router(
        local_stt, std::make_shared<ServerSttConfig>(),
        [deps](const ProviderId& p, std::string_view m) { return make_stt_byok_backend(deps, p, m); },
        [] { return SttRoute::byok(ProviderKind::Deepgram, "nova-3"); }, one.blocking_executor());

    auto call = asio::co_spawn(
        one.executor(),
        [&]() -> asio::awaitable<void> {
          if (transcribing)
            (void)co_await router.transcribe(samples);
          else
            (void)co_await router.prepare();
        },
        asio::use_future);
    // The second task must start only once the key read is under way; earlier, it could finish
    // before the read began and prove nothing.
    ASSERT_TRUE(slow->wait_for_reader());
    auto other = asio::co_spawn(
        one.executor(), []() -> asio::awaitable<int> { co_return 7; }, asio::use_future);
    // The outcome is kept and checked later, because the gate has to be opened first: a test that
    // stopped here would leave the first call stuck in its read.
    const bool ran = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    slow->open();
    // Waits for the call to end before the router and the flag, which its coroutine uses by
    // reference, go out of scope.
    call.get();
    EXPECT_TRUE(ran) << "another task waited for the key read";
    EXPECT_FALSE(slow->called_on_a_worker());
  }
}

// Follows one fixture through the local, cloud and own-key paths in turn, telling them apart by
// their words and by the requests that the cloud fake and the provider server counted.
TEST_F(RouterTest, EachPathTranscribesWithItsRecogniser) {
  test_support::TestHttpServer provider(test_support::HttpAnswer{
      .body = R"({"results":{"channels":[{"alternatives":[{"transcript":"own key words"}]}]}})"});
  // Has to come before make_router(), which copies the base URLs.
  byok_deps.base_urls.deepgram = provider.base_url();
  store_key("deepgram");

  set(kActiveSpeechModelKey, kProfile);
  {
    auto router = make_router();
    // No workflow is active yet, so the requested and verified local profile decides.
    auto r = rt.block_on(router.transcribe(samples));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "local words");
  }
  // The local profile is still requested and ready, but the workflow's cloud choice wins over it.
  use_workflow(Choice{Choice::Cloud{"deepgram", "nova-3"}});
  {
    auto router = make_router();
    auto prepared = rt.block_on(router.prepare());
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE(calls().empty());  // preparing the cloud path sends nothing
    auto r = rt.block_on(transcribe_prepared(*prepared, samples));
    ASSERT_TRUE(r.has_value());
    // The transcript's label, "server-ws (deepgram/nova-3)", is written differently from the
    // router's label for the same route, "server-ws:deepgram:nova-3".
    EXPECT_EQ(*r, (Transcript{"cloud words", "server-ws (deepgram/nova-3)", "raw"}));
    auto direct = rt.block_on(router.transcribe(samples));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(calls(), (std::vector<ServerCall>{{"deepgram", "nova-3"}, {"deepgram", "nova-3"}}));
  }
  // An empty model means the provider's default, which the transcript's label below shows as
  // nova-3.
  use_workflow(Choice{Choice::OwnKey{ProviderKind::Deepgram, ""}});
  {
    auto router = make_router();
    auto prepared = rt.block_on(router.prepare());
    ASSERT_TRUE(prepared.has_value());
    // Preparing an own-key recogniser must not contact the provider.
    EXPECT_TRUE(provider.requests().empty());
    auto r = rt.block_on(transcribe_prepared(*prepared, samples));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (Transcript{"own key words", "deepgram/nova-3", std::nullopt}));
    auto direct = rt.block_on(router.transcribe(samples));
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    // One request from the prepared recogniser and one from the direct call.
    EXPECT_EQ(provider.requests().size(), 2u);
    EXPECT_EQ(calls().size(), 2u);  // the cloud was not asked again
  }
}

// A router keeps no decision between calls. The same object first gives the cloud, then OpenAI
// once the workflow is set, and the cloud label again once the key is gone.
TEST_F(RouterTest, TheRouteIsDecidedAfreshOnEveryCall) {
  store_key("openai");
  auto router = make_router();
  auto first = rt.block_on(router.prepare());
  use_workflow(Choice{Choice::OwnKey{ProviderKind::OpenAI, "whisper-1"}});
  // The earlier result keeps the label it was prepared with, as the checks below show.
  auto second = rt.block_on(router.prepare());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->label.backend_id, "server-ws");
  EXPECT_EQ(second->label.backend_id, "openai:whisper-1");
  ASSERT_TRUE(keys->remove(kByokKeyService, "openai").has_value());
  EXPECT_EQ(router.label().backend_id, "server-ws");
}

// The fake model state reports the local model as ready while the engine itself can't run. The
// route is therefore local, and the engine's error must reach the caller instead of turning into a
// cloud request.
TEST_F(RouterTest, LocalFailuresReachTheCallerUnchanged) {
  set(kActiveSpeechModelKey, kProfile);
  auto router = make_router(std::make_shared<UnavailableLocalStt>());
  EXPECT_EQ(router.label(), (SttLabel{"parakeet:none", SttPrecision::Unknown}));
  auto prepared = rt.block_on(router.prepare());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().error.kind(), SttError::Kind::LocalModelNotReady);
  // The failure also carries the label, so a caller can name the recogniser that didn't start.
  EXPECT_EQ(prepared.error().label, (SttLabel{"parakeet:none", SttPrecision::Unknown}));
  auto direct = rt.block_on(router.transcribe(samples));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), SttError::Kind::LocalModelNotReady);
  EXPECT_TRUE(calls().empty());  // no fallback once the local path is chosen
}

// Even with a local model requested in the settings, and then a workflow that asks for it by name,
// NoLocalModels leads to the cloud.
TEST_F(RouterTest, TheStandInLocalModelsNeverOpenTheLocalPath) {
  set(kActiveSpeechModelKey, kProfile);
  auto stand_in = std::make_shared<NoLocalModels>();
  EXPECT_EQ(select_stt_route(SttRouteInputs{*settings, stand_in, workflows}), SttRoute::server());
  use_workflow(Choice{Choice::Local{kProfile}});
  EXPECT_EQ(select_stt_route(SttRouteInputs{*settings, stand_in, workflows}), SttRoute::server());
}

// An exception from the route function must come out of block_on, for prepare() and transcribe()
// alike, and must not be treated as a reason to use the cloud.
TEST_F(RouterTest, ARouteFunctionThatFailsAbnormallyFailsTheCallingTask) {
  auto router = make_router(nullptr, []() -> SttRoute { throw std::logic_error("boom"); });
  try {
    (void)rt.block_on(router.prepare());
    FAIL() << "prepare returned";
  } catch (const std::exception& e) {
    // The caller sees a fixed text; the original message "boom" is not passed on.
    EXPECT_STREQ(e.what(), "route closure panicked");
  }
  // The route function throws a logic_error, which is not a runtime_error, so this also shows that
  // the exception was replaced by another one.
  EXPECT_THROW((void)rt.block_on(router.transcribe(samples)), std::runtime_error);
  EXPECT_TRUE(calls().empty());
}

// Absent parts are left out together with their colon, so a model without a provider takes the
// provider's place: "server-ws:nova-3".
TEST(SttLabelTest, CloudLabels) {
  struct Case {
    std::optional<std::string> provider, model;
    std::string id;
  };
  for (const auto& c : std::vector<Case>{{"deepgram", "nova-3", "server-ws:deepgram:nova-3"},
                                         {"deepgram", std::nullopt, "server-ws:deepgram"},
                                         {std::nullopt, "nova-3", "server-ws:nova-3"},
                                         {std::nullopt, std::nullopt, "server-ws"}})
    EXPECT_EQ(stt_label(c.provider, c.model), (SttLabel{c.id, SttPrecision::NotApplicable}));
}

// The match is exact: a capital letter, a trailing space or another version number is enough to
// refuse an id.
TEST(ParakeetIdTest, OnlyTheExactParakeetIds) {
  for (auto id : {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-fast", "parakeet-tdt-0.6b-v3-quality",
                  "parakeet-tdt-0.6b-v3-onnx30s", "parakeet-tdt-0.6b-v3-onnx-dyn"})
    EXPECT_TRUE(is_parakeet_model_id(id)) << id;
  for (auto id : {"", "Parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3 ", "parakeet-tdt-0.6b-v2", "whisper-large-v3"})
    EXPECT_FALSE(is_parakeet_model_id(id)) << id;
}

}  // namespace
}  // namespace nuvek::stt
