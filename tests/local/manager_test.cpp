#include "support.hpp"
#include "support/eventually.hpp"
#include "local/models_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nuvek::local {
namespace {

using testing::FakeFactory;
using ::testing::HasSubstr;
using testing::TempDir;

struct ManagerFixture {
  TempDir t;
  ProfileDescriptor a = testing::install_small_profile(t.path());
  ProfileDescriptor b = testing::install_small_profile(t.path(), "profile-b");
  FakeFactory factory;
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::shared_ptr<SpeechModelManager> manager =
      new_speech_model_manager(t.path(), factory.factory(), ManagerOptions{.clock = clock});

  void evict_now() {
    clock->advance(std::chrono::seconds(900));
    manager->evict_idle_engine(std::chrono::seconds(900));
    ASSERT_EQ(manager->loaded_engine(), nullptr);
  }
};

TEST(SpeechModelManager, PreparingWithoutAnActiveProfileFailsWithTheNoneLabel) {
  ManagerFixture f;
  auto r = f.manager->prepare_active_engine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, stt::SttError::local_model_not_ready("no active Parakeet profile"));
  EXPECT_EQ(r.error().label, (stt::SttLabel{"parakeet:none", stt::SttPrecision::Unknown}));
  EXPECT_EQ(f.factory.builds(), 0);
}

TEST(SpeechModelManager, ActivationLoadsOnceAndPreparationReusesTheEngine) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
  auto engine = f.manager->loaded_engine();
  ASSERT_NE(engine, nullptr);
  auto prepared = f.manager->prepare_active_engine();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->engine, engine);
  EXPECT_EQ(prepared->descriptor, f.a);
  EXPECT_EQ(f.factory.builds(), 1);
}

TEST(SpeechModelManager, AFailedActivationKeepsThePreviousProfile) {
  struct Case {
    std::string name;
    std::function<void(ManagerFixture&)> arrange;
    std::function<std::string(const ManagerFixture&)> text;
  };
  const std::vector<Case> cases = {
      {"not downloaded", [](ManagerFixture& f) { fs::remove_all(f.t.path() / f.b.id); },
       [](const ManagerFixture& f) { return "Parakeet profile " + f.b.id + " is not downloaded"; }},
      {"damaged", [](ManagerFixture& f) { testing::write_file(f.t.path() / f.b.id / "vocab.json", "{}"); },
       [](const ManagerFixture& f) {
         return (f.t.path() / f.b.id / "vocab.json").string() + " has size 2, expected 13" +
                ". Delete the profile and download it again.";
       }},
      {"engine fails to load", [](ManagerFixture& f) { f.factory.state().fail = "parakeet load b from x: bad graph"; },
       [](const ManagerFixture&) { return std::string("parakeet load b from x: bad graph"); }},
  };
  for (const auto& c : cases) {
    ManagerFixture f;
    ASSERT_TRUE(f.manager->activate_profile(f.a));
    auto engine = f.manager->loaded_engine();
    c.arrange(f);
    auto r = f.manager->activate_profile(f.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), stt::SttError::local_model_not_ready(c.text(f))) << c.name;
    EXPECT_EQ(active_profile_id(f.manager), f.a.id) << c.name;
    EXPECT_EQ(f.manager->loaded_engine(), engine) << c.name;
  }
}

TEST(SpeechModelManager, TwoPreparationsTogetherBuildTheEngineOnce) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  f.evict_now();
  f.factory.hold();
  auto first = std::async(std::launch::async, [&] { return f.manager->prepare_active_engine(); });
  ASSERT_TRUE(f.factory.wait_entered(2));
  auto second = std::async(std::launch::async, [&] { return f.manager->prepare_active_engine(); });
  f.factory.release_all();
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->engine, r2->engine);
  EXPECT_EQ(f.manager->loaded_engine(), r1->engine);
  EXPECT_EQ(f.factory.builds(), 2) << "one for the activation, one for both preparations";
}

TEST(SpeechModelManager, AnActivationDuringAPreparationCancelsThePreparation) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  f.evict_now();
  f.factory.hold();
  auto preparation = std::async(std::launch::async, [&] { return f.manager->prepare_active_engine(); });
  ASSERT_TRUE(f.factory.wait_entered(2));
  uint64_t before = f.manager->generation();
  auto activation = std::async(std::launch::async, [&] { return f.manager->activate_profile(f.b); });
  ASSERT_TRUE(test::eventually([&] { return f.manager->generation() == before + 1; }));
  f.factory.release_all();
  auto prepared = preparation.get();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().error,
            stt::SttError::local_model_not_ready("Parakeet preparation for " + f.a.id + " was canceled"));
  EXPECT_EQ(prepared.error().label, (stt::SttLabel{f.a.id, stt::SttPrecision::Fp32}));
  ASSERT_TRUE(activation.get());
  EXPECT_EQ(active_profile_id(f.manager), f.b.id);
}

TEST(SpeechModelManager, OfTwoActivationsInARowOnlyTheSecondInstalls) {
  ManagerFixture f;
  f.factory.hold();
  auto first = std::async(std::launch::async, [&] { return f.manager->activate_profile(f.a); });
  ASSERT_TRUE(f.factory.wait_entered(1));
  auto second = std::async(std::launch::async, [&] { return f.manager->activate_profile(f.b); });
  ASSERT_TRUE(test::eventually([&] { return f.manager->generation() == 2; }));
  f.factory.release_all();
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), stt::SttError::local_model_not_ready("Parakeet activation for " + f.a.id + " was canceled"));
  ASSERT_TRUE(second.get());
  EXPECT_EQ(active_profile_id(f.manager), f.b.id);
}

TEST(SpeechModelManager, DeactivationCancelsOnlyThePendingActivationOfItsOwnProfile) {
  for (bool same_profile : {false, true}) {
    ManagerFixture f;
    ASSERT_TRUE(f.manager->activate_profile(f.b));
    f.factory.hold();
    auto activation = std::async(std::launch::async, [&] { return f.manager->activate_profile(f.a); });
    ASSERT_TRUE(f.factory.wait_entered(2));
    f.manager->deactivate_profile(same_profile ? f.a.id : f.b.id);
    f.factory.release_all();
    auto r = activation.get();
    if (same_profile) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), stt::SttError::local_model_not_ready("Parakeet activation for " + f.a.id + " was canceled"));
      EXPECT_EQ(active_profile_id(f.manager), f.b.id);
    } else {
      EXPECT_TRUE(r) << "deactivating another profile leaves this activation to complete";
      EXPECT_EQ(active_profile_id(f.manager), f.a.id);
    }
  }
}

TEST(SpeechModelManager, DeactivationClearsTheActiveProfileAndItsEngine) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  f.manager->deactivate_profile(f.b.id);
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
  f.manager->deactivate_profile(f.a.id);
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
  EXPECT_EQ(f.manager->loaded_engine(), nullptr);
  EXPECT_EQ(f.manager->last_used(), std::nullopt);
}

TEST(SpeechModelManager, EvictionDropsTheEngineAfterTheIdleLimitButKeepsTheProfile) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  f.clock->advance(std::chrono::seconds(899));
  evict_idle_engine(f.manager, std::chrono::seconds(900));
  EXPECT_NE(f.manager->loaded_engine(), nullptr);
  f.clock->advance(std::chrono::seconds(1));
  evict_idle_engine(f.manager, std::chrono::seconds(900));
  EXPECT_EQ(f.manager->loaded_engine(), nullptr);
  EXPECT_EQ(f.manager->last_used(), std::nullopt);
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
  ASSERT_TRUE(f.manager->prepare_active_engine());
  EXPECT_EQ(f.factory.builds(), 2) << "the next dictation loads it again";
}

TEST(SpeechModelManager, UseRestartsTheIdleClock) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  auto engine = f.manager->loaded_engine();
  f.clock->advance(std::chrono::seconds(600));
  f.manager->touch_loaded_engine(f.a.id, engine);
  f.clock->advance(std::chrono::seconds(600));
  f.manager->evict_idle_engine(std::chrono::seconds(900));
  EXPECT_EQ(f.manager->loaded_engine(), engine);
  f.manager->touch_loaded_engine(f.b.id, engine);  // another profile's touch does nothing
  f.clock->advance(std::chrono::seconds(300));
  f.manager->evict_idle_engine(std::chrono::seconds(900));
  EXPECT_EQ(f.manager->loaded_engine(), nullptr);
}

TEST(SpeechModelManager, EvictionDoesNothingWhileTheStateLockIsHeld) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  f.clock->advance(std::chrono::seconds(3600));
  {
    auto held = f.manager->hold_state_lock();
    std::thread([&] { f.manager->evict_idle_engine(std::chrono::seconds(900)); }).join();
  }
  EXPECT_NE(f.manager->loaded_engine(), nullptr);
  f.manager->evict_idle_engine(std::chrono::seconds(900));
  EXPECT_EQ(f.manager->loaded_engine(), nullptr);
}

TEST(SpeechModelManager, DroppingAnEngineThatWasReplacedLeavesTheNewOne) {
  ManagerFixture f;
  ASSERT_TRUE(f.manager->activate_profile(f.a));
  auto old_engine = f.manager->loaded_engine();
  f.manager->drop_engine_if_current(old_engine);
  EXPECT_EQ(f.manager->loaded_engine(), nullptr);
  auto prepared = f.manager->prepare_active_engine();
  ASSERT_TRUE(prepared);
  f.manager->drop_engine_if_current(old_engine);
  EXPECT_EQ(f.manager->loaded_engine(), prepared->engine);
}

TEST(BuildEngine, IntraOpThreadsAreHalfTheMachineBetweenOneAndFour) {
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                             {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
  for (auto [hw, threads] : cases) EXPECT_EQ(intra_op_threads_for(hw), threads) << hw;
}

TEST(BuildEngine, AFolderWithoutAModelFailsWithTheProfileAndFolder) {
  TempDir t;
  auto d = *find_profile_descriptor(kCurrentProfileId);
  auto r = build_engine(t.path(), d);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("parakeet load " + d.id + " from " + t.path().string() + ": "));
}

}  // namespace
}  // namespace nuvek::local
