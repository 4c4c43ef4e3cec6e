/*
 * Checks the speech-to-text adapter against scripted engines first, then against graphs loaded
 * from the fixture folders. In the first group a small profile is installed in a temporary folder,
 * the manager activates it, and the adapter's coroutines are run to their end with block_on, while
 * the factory's shared state records what reached the engine. The adapter takes its engine from
 * the manager, so a test that expects text must activate a profile before it transcribes. The
 * second group copies a fixture model under the current profile ID and either calls build_engine
 * directly or goes through a manager that is given no factory.
 */
#include "log/log.hpp"
#include "runtime/guard.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "local/models_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sorvel/model.hpp>

#include <future>
#include <thread>

namespace nuvek::local {
namespace {

using testing::FakeFactory;
using ::testing::HasSubstr;
using testing::TempDir;

const fs::path kFixtureModel = fs::path(SORVEL_TEST_MODELS) / "dynamic";

// Members are initialised in this order, so the temporary folder must stay ahead of the profile
// that is installed into it. The manager is made in the constructor's body, once the folder and
// the factory exist.
struct Fixture {
  TempDir t;
  ProfileDescriptor profile = testing::install_small_profile(t.path());
  FakeFactory factory;
  std::shared_ptr<SpeechModelManager> manager;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  // Read through the fixture each time the source of engine() is called, so a test can change the
  // language between transcriptions.
  domain::LanguageHint hint;

  explicit Fixture(ManagerOptions options = {}) {
    manager = new_speech_model_manager(t.path(), factory.factory(), std::move(options));
  }
  // The body of a destructor runs before the members are destroyed, so the runtime is shut down
  // while the manager, the factory and the folder still exist.
  ~Fixture() { rt.shutdown(); }

  // With false the adapter gets an empty source, the case of a program that supplies no language.
  // Otherwise the source captures this fixture, which must outlive the adapter.
  ParakeetSttEngine engine(bool with_language_source = true) {
    LanguageSource source;
    if (with_language_source) source = [this] { return hint; };
    return ParakeetSttEngine(manager, source, rt.blocking_executor());
  }
  stt::SttResult<stt::Transcript> transcribe(ParakeetSttEngine& e, const std::vector<int16_t>& samples) {
    // The adapter and the samples are captured by reference: block_on returns with the coroutine's
    // result, so the caller's objects last as long as the coroutine needs them.
    return rt.block_on([&e, &samples]() -> asio::awaitable<stt::SttResult<stt::Transcript>> {
      auto op = e.transcribe(samples);
      co_return co_await std::move(op);
    });
  }
  std::expected<stt::PreparedRecogniser, stt::PrepareError> prepare(ParakeetSttEngine& e) {
    return rt.block_on([&e]() -> asio::awaitable<std::expected<stt::PreparedRecogniser, stt::PrepareError>> {
      auto op = e.prepare();
      co_return co_await std::move(op);
    });
  }
};

TEST(ParakeetSttEngine, WithoutAnActiveProfileItIsNotReady) {
  Fixture f;
  auto e = f.engine();
  EXPECT_EQ(e.label(), (stt::SttLabel{"parakeet:none", stt::SttPrecision::Unknown}));
  auto prepared = f.prepare(e);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().error.display(), "local model not ready: no active Parakeet profile");
  EXPECT_EQ(prepared.error().label, (stt::SttLabel{"parakeet:none", stt::SttPrecision::Unknown}));
  auto r = f.transcribe(e, std::vector<int16_t>(16000, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), stt::SttError::Kind::LocalModelNotReady);
  // The refusal comes before an engine is built, for the preparation as well as for the
  // transcription.
  EXPECT_EQ(f.factory.builds(), 0);
}

TEST(ParakeetSttEngine, AProfileThatIsNoLongerThereIsNotReadyWithItsLabel) {
  Fixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.profile));
  // The activation has loaded an engine, which could go on answering from memory. Dropping it
  // leaves the profile active but forces the next use back to the disk, where the folder is gone.
  f.manager->drop_engine_if_current(f.manager->loaded_engine());
  fs::remove_all(f.t.path() / f.profile.id);
  auto e = f.engine();
  auto prepared = f.prepare(e);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().error,
            stt::SttError::local_model_not_ready("Parakeet profile " + f.profile.id + " is not downloaded"));
  // The label still names the active profile and its precision, so a failed preparation can be
  // told apart from having no profile at all.
  EXPECT_EQ(prepared.error().label, (stt::SttLabel{f.profile.id, stt::SttPrecision::Fp32}));
}

TEST(ParakeetSttEngine, ConvertsSamplesAndLabelsTheTranscript) {
  Fixture f;
  f.factory.state().text = " hello there ";
  ASSERT_TRUE(f.manager->activate_profile(f.profile));
  auto e = f.engine();
  EXPECT_EQ(e.label(), (stt::SttLabel{f.profile.id, stt::SttPrecision::Fp32}));
  auto prepared = f.prepare(e);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->label, (stt::SttLabel{f.profile.id, stt::SttPrecision::Fp32}));

  auto r = f.transcribe(e, {-32768, 32767, 0, 16384, -1});
  ASSERT_TRUE(r) << r.error().display();
  // The text keeps its outer spaces: the adapter tests for an empty transcript but does not trim
  // what it passes on.
  EXPECT_EQ(*r, (stt::Transcript{" hello there ", "parakeet (local:" + f.profile.id + ")", std::nullopt}));
  auto& log = *f.factory.state().log;
  // One entry means that neither the activation nor the preparation sent samples to the engine.
  ASSERT_EQ(log.samples.size(), 1U);
  // Samples are divided by 32768, so -32768 becomes -1.0, 16384 becomes 0.5 and 32767 stays just
  // below 1.0. Dividing a 16-bit value by a power of two is exact in a float, which allows
  // comparison without a tolerance.
  EXPECT_EQ(log.samples[0], (std::vector<float>{-1.0F, 0.999969482421875F, 0.0F, 0.5F, -1.0F / 32768.0F}));
}

TEST(ParakeetSttEngine, TheEngineLanguageComesFromASingleWorkflowLanguage) {
  struct Case {
    bool source;
    domain::LanguageHint hint;
    uint8_t language;
  };
  // A lone language the engine knows gives its index, as "uk" gives 1 and "ro" 14. No source,
  // "auto", a language without an index such as "ja", and a list of two all give kNoLanguage, even
  // when the main language of the two is "en".
  const Case cases[] = {
      {false, {}, kNoLanguage},   {true, {"auto", {}}, kNoLanguage},   {true, {"uk", {"uk"}}, 1},
      {true, {"ro", {"ro"}}, 14}, {true, {"ja", {"ja"}}, kNoLanguage}, {true, {"en", {"en", "de"}}, kNoLanguage},
  };
  Fixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.profile));
  for (const auto& c : cases) {
    f.hint = c.hint;
    auto e = f.engine(c.source);
    ASSERT_TRUE(f.transcribe(e, std::vector<int16_t>(100, 1)));
    // One log serves all the cases, so the last entry belongs to the current one.
    EXPECT_EQ(f.factory.state().log->languages.back(), c.language) << c.hint.main_language;
  }
}

TEST(ParakeetSttEngine, TheLanguageSourceIsReadOnTheBlockingPool) {
  Fixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.profile));
  std::atomic<int> reads{0};
  std::atomic<bool> on_worker{false};
  // The source reads the active workflow from the database.
  ParakeetSttEngine e(
      f.manager,
      [&] {
        ++reads;
        // Latches: a single read on a worker thread is remembered, even if a later read happens on
        // the pool.
        if (runtime::on_worker_thread()) on_worker = true;
        return domain::LanguageHint{"uk", {"uk"}};
      },
      f.rt.blocking_executor());
  ASSERT_TRUE(f.prepare(e));
  ASSERT_TRUE(f.transcribe(e, std::vector<int16_t>(100, 1)));
  // One read for the preparation and one for the transcription: the language is asked for again
  // each time, so a workflow changed in between takes effect.
  EXPECT_EQ(reads.load(), 2);
  EXPECT_FALSE(on_worker.load());
  EXPECT_EQ(f.factory.state().log->languages.back(), 1);
}

TEST(ParakeetSttEngine, OnlyWhiteSpaceIsAnEmptyTranscript) {
  // The last text is a no-break space and an ideographic space, so a check for ASCII white space
  // alone would let it through as a transcript.
  for (std::string text : {"", " ", " \t\n", "\u00a0\u3000"}) {
    Fixture f;
    f.factory.state().text = text;
    ASSERT_TRUE(f.manager->activate_profile(f.profile));
    auto e = f.engine();
    auto r = f.transcribe(e, std::vector<int16_t>(100, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "empty transcript from " + f.profile.id);
  }
}

// An engine that stays inside its first inference until the test lets it go.
struct StuckEngine final : LocalEngine {
  // Shared, so that the test can wait on it without owning the engine. A promise takes one value,
  // so this engine can be asked to transcribe once.
  std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
  std::shared_future<void> release;
  explicit StuckEngine(std::shared_future<void> r) : release(std::move(r)) {}
  std::expected<std::string, stt::SttError> transcribe(std::span<const float>, uint8_t) override {
    entered->set_value();
    // Holds the calling thread until the test sets the promise, as an inference that cannot be
    // interrupted would.
    release.wait();
    return std::string("late");
  }
};

TEST(ParakeetSttEngine, AStuckInferenceIsDroppedAfterTheDeadlineAndTheNextDictationReloads) {
  TempDir t;
  auto profile = testing::install_small_profile(t.path());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> builds{0};
  std::shared_ptr<std::promise<void>> first_entered;
  EngineFactory factory = [&](const fs::path&,
                              const ProfileDescriptor&) -> std::expected<std::unique_ptr<LocalEngine>, std::string> {
    // The first build gives the stuck engine and later builds a working one, so the text of an
    // answer tells which engine produced it.
    if (builds++ == 0) {
      auto stuck = std::make_unique<StuckEngine>(released);
      first_entered = stuck->entered;
      return stuck;
    }
    return std::make_unique<testing::FakeEngine>("fresh", nullptr);
  };
  // The short deadline bounds how long the second transcription waits for the first, and appears
  // as "1s" in the expected error.
  auto manager =
      new_speech_model_manager(t.path(), factory, ManagerOptions{.watchdog_deadline = std::chrono::seconds(1)});
  ASSERT_TRUE(manager->activate_profile(profile));
  // The stuck inference occupies a blocking thread for most of the test, so the pool needs others
  // for the transcriptions that follow.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  ParakeetSttEngine e(manager, nullptr, rt.blocking_executor());
  std::vector<int16_t> samples(100, 1);
  auto run = [&] {
    return rt.block_on([&]() -> asio::awaitable<stt::SttResult<stt::Transcript>> {
      auto op = e.transcribe(samples);
      co_return co_await std::move(op);
    });
  };
  auto first = std::async(std::launch::async, run);
  // The activation has already built the stuck engine, so first_entered is set. Waiting here makes
  // sure the first inference is under way; otherwise the second call could reach the engine first
  // and be the one that hangs.
  first_entered->get_future().wait();
  auto old_engine = manager->loaded_engine();

  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            stt::SttError::local_inference("previous " + profile.id +
                                           " inference is still running after 1s; the session was dropped so the "
                                           "next dictation reloads the model"));
  EXPECT_EQ(manager->loaded_engine(), nullptr);
  // The session is gone but the choice of profile is kept, which is what lets the next
  // transcription load the model again.
  EXPECT_EQ(active_profile_id(manager), profile.id);

  auto third = run();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "fresh");
  EXPECT_EQ(builds.load(), 2);

  // Let go only after the third transcription has succeeded, which shows that the reload does not
  // depend on the old inference ending. It must precede first.get(), which would otherwise wait
  // forever.
  release.set_value();
  auto late = first.get();
  ASSERT_TRUE(late) << "the stuck inference ends on its own and still answers";
  EXPECT_EQ(late->text, "late");
  // The late answer must not put the dropped engine back in place of the fresh one.
  EXPECT_NE(manager->loaded_engine(), old_engine);
  rt.shutdown();
}

// The fixture model of the engine package, installed as the profile.
ProfileDescriptor install_fixture_model(const fs::path& root, const fs::path& source = kFixtureModel) {
  fs::path dir = root / std::string(kCurrentProfileId);
  fs::create_directories(dir);
  std::vector<std::string> names;
  // Kept in a local for the whole loop: a temporary inside the range expression could be destroyed
  // before its files are read.
  const auto table = profile_descriptors();
  for (const auto& f : table.front().files) {
    // Without an overwrite option copy_file fails on an existing target, so a root takes one
    // installation of the model.
    fs::copy_file(source / f.name, dir / f.name);
    names.push_back(f.name);
  }
  return testing::describe(dir, std::string(kCurrentProfileId), names);
}

TEST(FixtureModel, TheBuiltEngineTranscribesThroughTheOnDeviceRecogniser) {
  TempDir t;
  auto profile = install_fixture_model(t.path());
  auto engine = build_engine(t.path() / profile.id, profile);
  ASSERT_TRUE(engine) << engine.error();
  // The fixture's joint reads each frame's decision from the samples: token 10 at frame 12.
  std::vector<float> audio(32000, 0.0F);
  // Frames are 1280 samples apart, so frame 12 starts at sample 15360, well inside the 32000
  // samples, which make 25 frames.
  audio[12 * 1280] = 11.0F;
  audio[12 * 1280 + 1] = 1.0F;
  auto text = (*engine)->transcribe(audio, kNoLanguage);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "w10");
  auto too_short = (*engine)->transcribe(std::vector<float>(4799, 0.0F), kNoLanguage);
  ASSERT_TRUE(too_short) << "too-short audio is no engine error here";
  // The engine reports success with no text. Turning that into an empty-transcript error is the
  // adapter's part.
  EXPECT_EQ(*too_short, "");
}

TEST(FixtureModel, TheBuiltEngineHasRunItsGraphsBeforeItIsHandedOut) {
  TempDir t;
  auto profile = install_fixture_model(t.path());
  // The totals are not tied to one engine and may already hold runs of earlier tests, so growth is
  // compared and not absolute values. The test itself transcribes nothing, so the growth comes
  // from build_engine.
  const auto before = sorvel::graph_run_totals();
  auto engine = build_engine(t.path() / profile.id, profile);
  ASSERT_TRUE(engine) << engine.error();
  const auto after = sorvel::graph_run_totals();
  EXPECT_GT(after.encoder_ns, before.encoder_ns);
  EXPECT_GT(after.joint_ns, before.joint_ns);
  EXPECT_GT(after.runs, before.runs);
}

TEST(FixtureModel, AFailedWarmUpIsLoggedAndTheEngineIsStillHandedOut) {
  TempDir t;
  // Loads like any model, but its prediction network answers 639 values instead of 640.
  auto profile = install_fixture_model(t.path(), fs::path(SORVEL_TEST_MODELS) / "decoder_639");
  std::string captured;
  // Colour is off so that no escape codes split the text searched for below.
  log::install_for_test(log::Options{.colour = false}, &captured);
  auto engine = build_engine(t.path() / profile.id, profile);
  // The log writes into a local string, so it is pointed elsewhere before the first assertion that
  // can leave the test and end that string's life.
  log::install_for_test(log::Options{});
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_THAT(captured, ::testing::HasSubstr("WARN nuvek_core::local::engine: parakeet warm-up of " + profile.id +
                                             " failed: shape: "));
  // The engine's own error reaches the dictation that uses it.
  auto text = (*engine)->transcribe(std::vector<float>(32000, 0.0F), kNoLanguage);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().display(), ::testing::HasSubstr("shape: "));
}

TEST(FixtureModel, SilenceAndTooShortRecordingsAreEmptyTranscriptsFromTheProfile) {
  TempDir t;
  auto profile = install_fixture_model(t.path());
  auto manager = new_speech_model_manager(t.path());
  ASSERT_TRUE(manager->activate_profile(profile));
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  ParakeetSttEngine e(manager, nullptr, rt.blocking_executor());
  // 100 samples are too short to transcribe and 16000 zeros are silence; both must reach the
  // caller as the same error, naming the profile.
  for (size_t n : {size_t{100}, size_t{16000}}) {
    std::vector<int16_t> samples(n, 0);
    auto r = rt.block_on([&]() -> asio::awaitable<stt::SttResult<stt::Transcript>> {
      auto op = e.transcribe(samples);
      co_return co_await std::move(op);
    });
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), stt::SttError::empty_transcript(profile.id)) << n;
  }
  rt.shutdown();
}

TEST(FixtureModel, AProfileWithAMissingGraphFailsToActivateWithTheLoadText) {
  TempDir t;
  auto profile = install_fixture_model(t.path());
  // A verified folder whose graph is unusable: the marker is recorded over a broken joint.
  testing::write_file(t.path() / profile.id / "joint_decision.onnx", "not a graph");
  // Described again after the overwrite, so that the record matches the broken joint. With the old
  // description the activation could stop at verification and never reach the load this test is
  // about.
  profile = testing::describe(
      t.path() / profile.id, profile.id,
      {"preprocessor.onnx", "encoder.onnx", "encoder.onnx.data", "decoder.onnx", "joint_decision.onnx", "vocab.json"});
  auto manager = new_speech_model_manager(t.path());
  auto r = manager->activate_profile(profile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), stt::SttError::Kind::LocalModelNotReady);
  // Only the beginning is compared, because what follows the colon is the loader's own account of
  // the failure.
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("parakeet load " + profile.id + " from " +
                                                      (t.path() / profile.id).string() + ": "));
}

}  // namespace
}  // namespace nuvek::local
