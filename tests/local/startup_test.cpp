#include "log/log.hpp"
#include "settings/stored_form_internal.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "local/profiles_internal.hpp"
#include "local/models_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::local {
namespace {

using testing::FakeFactory;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

struct StartupFixture {
  TempDir t;
  fs::path root = t.path() / "models";
  ProfileDescriptor current = testing::install_small_profile(root);
  FakeFactory factory;
  std::shared_ptr<SpeechModelManager> manager = new_speech_model_manager(root, factory.factory());
  settings::Settings settings{t.path() / "config"};
};

TEST(StartupActivation, ActivatesTheStoredProfileOnceItsFilesAreComplete) {
  StartupFixture f;
  ASSERT_TRUE(::nuvek::settings::detail::stored(f.settings).set_string(kActiveSpeechModelKey, f.current.id));
  fs::rename(f.root / f.current.id / "encoder.onnx.data", f.t.path() / "held-back");
  EXPECT_EQ(check_active_model_blocking(f.settings, f.current, f.manager), false);
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
  EXPECT_EQ(::nuvek::settings::detail::stored(f.settings).get_string(kActiveSpeechModelKey), f.current.id)
      << "incomplete files are not forgotten";
  EXPECT_FALSE(fs::exists(f.root / f.current.id / kVerifiedMarkerName)) << "nothing was verified";

  fs::rename(f.t.path() / "held-back", f.root / f.current.id / "encoder.onnx.data");
  EXPECT_EQ(check_active_model_blocking(f.settings, f.current, f.manager), true);
  EXPECT_EQ(active_profile_id(f.manager), f.current.id);
}

TEST(StartupActivation, DoesNothingWhileADownloadRuns) {
  StartupFixture f;
  ASSERT_TRUE(::nuvek::settings::detail::stored(f.settings).set_string(kActiveSpeechModelKey, f.current.id));
  ASSERT_TRUE(try_take_model_download_busy());
  auto r = check_active_model_blocking(f.settings, f.current, f.manager);
  release_model_download_busy();
  EXPECT_EQ(r, false);
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
  EXPECT_EQ(f.factory.builds(), 0);
}

TEST(StartupActivation, AStoredProfileFailingVerificationIsClearedAndNotRetried) {
  StartupFixture f;
  ASSERT_TRUE(::nuvek::settings::detail::stored(f.settings).set_string(kActiveSpeechModelKey, f.current.id));
  write_file(f.root / f.current.id / "decoder.onnx", "DECODER");
  auto r = check_active_model_blocking(f.settings, f.current, f.manager);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("local model not ready: Parakeet profile " + f.current.id));
  EXPECT_EQ(::nuvek::settings::detail::stored(f.settings).get_string(kActiveSpeechModelKey), "");
  EXPECT_EQ(check_active_model_blocking(f.settings, f.current, f.manager), false) << "the next tick has nothing to do";
}

struct Ticks {
  StartupFixture f;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::atomic<int> announced{0};
  std::string captured;
  bool use_builtin_table = false;

  Ticks() { log::install_for_test(log::Options{.colour = false}, &captured); }
  ~Ticks() {
    rt.shutdown();
    log::install_for_test(log::Options{});
  }
  void tick() {
    ProfileLookup find;
    if (!use_builtin_table) {
      find = [this](std::string_view id) -> std::optional<ProfileDescriptor> {
        if (id == f.current.id) return f.current;
        return std::nullopt;
      };
    }
    auto op = startup_activation_tick(
        f.settings, f.manager, rt.blocking_executor(), [this] { ++announced; }, find);
    rt.block_on(std::move(op));
  }
};

TEST(StartupActivationTick, ActivatesTheStoredProfileAndAnnouncesItOnce) {
  Ticks t;
  t.tick();
  EXPECT_EQ(t.announced, 0) << "nothing stored";
  ASSERT_TRUE(::nuvek::settings::detail::stored(t.f.settings).set_string(kActiveSpeechModelKey, "unknown-model"));
  t.tick();
  EXPECT_EQ(t.announced, 0);
  ASSERT_TRUE(::nuvek::settings::detail::stored(t.f.settings).set_string(kActiveSpeechModelKey, t.f.current.id));
  t.tick();
  t.tick();
  EXPECT_EQ(t.announced, 1);
  EXPECT_EQ(active_profile_id(t.f.manager), t.f.current.id);
  EXPECT_EQ(t.captured, "");
}

TEST(StartupActivationTick, AStoredModelFailingVerificationIsForgottenWithOneWarning) {
  Ticks t;
  t.use_builtin_table = true;  // the small files do not have the published model's sizes
  ASSERT_TRUE(::nuvek::settings::detail::stored(t.f.settings)
                  .set_string(kActiveSpeechModelKey, std::string(kCurrentProfileId)));
  t.tick();
  t.tick();
  EXPECT_EQ(t.announced, 0);
  EXPECT_EQ(::nuvek::settings::detail::stored(t.f.settings).get_string(kActiveSpeechModelKey), "");
  const std::string warning = "ERROR nuvek_core: Parakeet startup activation failed: local model not ready: ";
  size_t first = t.captured.find(warning);
  ASSERT_NE(first, std::string::npos) << t.captured;
  EXPECT_EQ(t.captured.find(warning, first + 1), std::string::npos) << "logged once";
  EXPECT_THAT(t.captured, HasSubstr("has size "));
}

TEST(StoredModelMigration, RewritesOnlyARetiredId) {
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"parakeet-tdt-0.6b-v3-quality", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"parakeet-tdt-0.6b-v3-onnx-dyn", "parakeet-tdt-0.6b-v3-onnx-dyn"},
      {"", ""},
      {"other-model", "other-model"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    settings::Settings s(t.path() / "config");
    if (c.saved) {
      ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string(kActiveSpeechModelKey, *c.saved));
    }
    ASSERT_TRUE(migrate_stored_speech_model_id(s)) << c.saved.value_or("<absent>");
    EXPECT_EQ(::nuvek::settings::detail::stored(s).get_string(kActiveSpeechModelKey), c.after)
        << c.saved.value_or("<absent>");
  }
}

TEST(StoredModelMigration, AFailedWriteEndsTheSetupWithItsText) {
  for (std::string saved : {"parakeet-tdt-0.6b-v3-fast", "parakeet-tdt-0.6b-v3-onnx-dyn"}) {
    TempDir t;
    settings::Settings s(t.path() / "config");
    ASSERT_TRUE(::nuvek::settings::detail::stored(s).set_string(kActiveSpeechModelKey, saved));
    fs::remove(s.file());
    fs::create_directory(s.file());  // every save fails from here on
    auto r = migrate_stored_speech_model_id(s);
    if (saved == kCurrentProfileId) {
      EXPECT_TRUE(r) << "the current id is not written at all";
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith("persist migrated speech model: "));
    }
  }
}

struct Pruning {
  TempDir t;
  fs::path root = t.path() / "models";
  fs::path elsewhere = t.path() / "elsewhere";
  ProfileDescriptor current;

  Pruning() {
    current = testing::install_small_profile(root);
    write_file(root / "parakeet-tdt-0.6b-v3" / "encoder.onnx", "old");
    write_file(root / "parakeet-tdt-0.6b-v3" / "sub" / "x", "old");
    write_file(elsewhere / "keep.txt", "not ours");
    fs::create_directory_symlink(elsewhere, root / "parakeet-tdt-0.6b-v3-fast");
  }
};

TEST(PruneRetiredProfiles, RemovesFoldersAndOnlyTheLinksOnceTheCurrentProfileIsVerified) {
  Pruning p;
  auto r = prune_retired_profiles(p.root, p.current);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2U);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / "parakeet-tdt-0.6b-v3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / "parakeet-tdt-0.6b-v3-fast")));
  EXPECT_EQ(testing::read_file(p.elsewhere / "keep.txt"), "not ours") << "a link's target is never touched";
  EXPECT_FALSE(retired_install_present(p.root));
  EXPECT_TRUE(fs::exists(p.root / p.current.id / "vocab.json"));
  EXPECT_EQ(prune_retired_profiles(p.root, p.current), 0U);
}

TEST(PruneRetiredProfiles, TouchesNothingUnlessTheCurrentProfileIsIntact) {
  for (bool missing : {true, false}) {
    Pruning p;
    if (missing) {
      fs::remove_all(p.root / p.current.id);
    } else {
      write_file(p.root / p.current.id / "vocab.json", "{}");
    }
    EXPECT_EQ(prune_retired_profiles(p.root, p.current), 0U);
    EXPECT_TRUE(fs::exists(p.root / "parakeet-tdt-0.6b-v3" / "encoder.onnx"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(p.root / "parakeet-tdt-0.6b-v3-fast")));
  }
  TempDir empty;
  EXPECT_EQ(prune_retired_profiles(empty.path() / "no-models"), 0U);
}

// A preparation of the encoder cut by quit or a crash leaves its staging folder (twice the encoder's size, about
// 5 GB with the real model) in the models folder. The start-up's housekeeping on the blocking pool removes every
// one, whichever model it was for, and nothing else.
TEST(StartupHousekeeping, RemovesTheStagingFoldersOfPreparationsCutByTheLastRun) {
  TempDir t;
  const fs::path root = t.path() / "models";
  ProfileDescriptor current = testing::install_small_profile(root);
  const fs::path cut = root / (".preparing-" + current.id + "-12");
  const fs::path other = root / ".preparing-another-model-3";
  write_file(cut / "encoder.prepared.onnx.data", std::string(4000, 'p'));
  write_file(cut / "encoder.prepared.onnx", "graph");
  write_file(other / "encoder.prepared.onnx.data", std::string(10, 'p'));
  write_file(root / "notes.preparing-x", "not a staging folder");

  prune_retired_profiles_task(root);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(root / "notes.preparing-x"));
  EXPECT_TRUE(verify_profile_install(root / current.id, current).is_verified());
}

TEST(PruneRetiredProfiles, AnEntryThatCannotBeRemovedIsLoggedAndTheOthersStillGo) {
  Pruning p;
  write_file(p.root / "parakeet-tdt-0.6b-v3-quality" / "stuck", "x");
  testing::Immutable frozen(p.root / "parakeet-tdt-0.6b-v3-quality");
  if (!frozen.on()) GTEST_SKIP() << "the file system cannot make a folder immutable here";
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  auto r = prune_retired_profiles(p.root, p.current);
  log::install_for_test(log::Options{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2U);
  EXPECT_TRUE(fs::exists(p.root / "parakeet-tdt-0.6b-v3-quality" / "stuck"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / "parakeet-tdt-0.6b-v3")));
  EXPECT_THAT(captured, HasSubstr("WARN nuvek_core::local::migration: removing retired Parakeet profile failed: "));
}

TEST(LocalModelReady, VerifiesOnlyTheSelectedProfileWhenTheServiceOffersIt) {
  StartupFixture f;
  auto find = [&](std::string_view id) -> std::optional<ProfileDescriptor> {
    if (id == f.current.id) return f.current;
    return std::nullopt;
  };
  const std::string id = f.current.id;
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> active;
    bool enabled;
    LocalModelReadiness expected;
  };
  const Case cases[] = {
      {std::nullopt, id, true, {false, false, true}},     {id, std::nullopt, true, {false, false, true}},
      {id, "profile-b", true, {false, false, true}},      {"", "", true, {false, false, true}},
      {"unknown", "unknown", true, {false, false, true}}, {id, id, false, {true, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_model_ready(c.requested, c.active, c.enabled, f.root, find), c.expected)
        << c.requested.value_or("<absent>") << " " << c.active.value_or("<absent>") << " " << c.enabled;
  }
  EXPECT_FALSE(fs::exists(f.root / id / kVerifiedMarkerName)) << "none of these verified anything";
  auto ready = local_model_ready(id, id, true, f.root, find);
  EXPECT_EQ(ready, (LocalModelReadiness{true, true, true}));
  EXPECT_TRUE(ready.ready());
  write_file(f.root / id / "stray", "x");
  EXPECT_EQ(local_model_ready(id, id, true, f.root, find), (LocalModelReadiness{true, false, true}));
}

TEST(LocalModels, GivesTheRouterTheSwitchTheActiveProfileAndTheReadiness) {
  StartupFixture f;
  auto config = std::make_shared<LocalModelsConfig>();
  LocalModels state(config, f.manager, f.root);
  EXPECT_TRUE(state.parakeet_enabled());
  config->set_parakeet_enabled(false);
  EXPECT_FALSE(state.parakeet_enabled());
  EXPECT_EQ(state.active_profile_id(), std::nullopt);
  ASSERT_TRUE(f.manager->activate_profile(f.current));
  EXPECT_EQ(state.active_profile_id(), f.current.id);
  // The built-in profile's files are gigabytes; the small stand-in does not pass as it.
  EXPECT_EQ(state.local_model_ready(f.current.id, f.current.id, true), (stt::LocalModelReadiness{true, false}));
  EXPECT_EQ(state.local_model_ready("x", f.current.id, true), (stt::LocalModelReadiness{false, false}));
}

}  // namespace
}  // namespace nuvek::local
