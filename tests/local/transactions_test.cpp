/*
 * The tests run the operations that activate, deactivate, delete and reactivate a speech model
 * against a real settings file and real profile folders under a temporary directory; only the
 * engine build is faked. After each operation they compare the id in the store with the profile
 * active in the manager, because the two must not drift apart. Failures are provoked in the store,
 * in the folder or in the factory, and the tests then check what was undone. The download flag is
 * shared by the whole process, so a test that takes it must end with it released, or later tests
 * could not take it.
 */
#include "support.hpp"
#include "settings/stored_form_internal.hpp"
#include "local/download_internal.hpp"
#include "local/models_internal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::local {
namespace {

using testing::FakeFactory;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Members are initialised in the order they are declared: the temporary folder first, then both
// profiles on disk, then the manager that uses them. Destruction runs backwards, so the folder is
// removed last.
struct TransactionsFixture {
  TempDir t;
  fs::path root = t.path() / "models";
  ProfileDescriptor a = testing::install_small_profile(root);
  ProfileDescriptor b = testing::install_small_profile(root, "profile-b");
  FakeFactory factory;
  std::shared_ptr<SpeechModelManager> manager = new_speech_model_manager(root, factory.factory());
  settings::Settings settings{t.path() / "config"};

  // Reads the store directly, so a choice that was never written (nullopt) stays distinct from one
  // that was cleared (an empty string).
  std::optional<std::string> stored() const {
    return ::nuvek::settings::detail::stored(settings).get_string(kActiveSpeechModelKey);
  }
  // Every later save fails: the store file's place is taken by a folder.
  void break_saves() {
    // Saving an unrelated key leaves the chosen id alone and makes sure the config folder exists,
    // which create_directory needs because it does not create parents.
    ASSERT_TRUE(::nuvek::settings::detail::stored(settings).set_string("settings.other", "x"));
    fs::remove(settings.file());
    fs::create_directory(settings.file());
  }
};

TEST(SetActiveTransaction, StoresTheIdAndActivates) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  EXPECT_EQ(f.stored(), f.a.id);
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
}

TEST(SetActiveTransaction, AFailedWriteRestoresThePreviousProfileAndEngine) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  // Kept to show that the failed switch brings back this same engine and not a newly built one.
  auto engine = f.manager->loaded_engine();
  f.break_saves();
  auto r = activate_and_store_profile(f.settings, *f.manager, f.b);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("store: "));
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
  EXPECT_EQ(f.manager->loaded_engine(), engine);
  EXPECT_EQ(f.stored(), f.a.id);
}

TEST(SetActiveTransaction, AnActivationFailureIsItsDisplayTextAndStoresNothing) {
  TransactionsFixture f;
  // Without its folder the profile fails to activate, and nullopt below shows that the store was
  // not even written with an empty id.
  fs::remove_all(f.root / f.b.id);
  auto r = activate_and_store_profile(f.settings, *f.manager, f.b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "local model not ready: Parakeet profile profile-b is not downloaded");
  EXPECT_EQ(f.stored(), std::nullopt);
}

TEST(DeactivateTransaction, OnlyTheStoredProfileIsDeactivated) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  // Naming a profile other than the stored one succeeds and changes nothing.
  ASSERT_TRUE(deactivate_and_clear_stored(f.settings, *f.manager, f.b.id));
  EXPECT_EQ(f.stored(), f.a.id);
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);

  ASSERT_TRUE(deactivate_and_clear_stored(f.settings, *f.manager, f.a.id));
  EXPECT_EQ(f.stored(), "");
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
}

TEST(DeactivateTransaction, AFailedWriteLeavesTheManagerAlone) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  f.break_saves();
  auto r = deactivate_and_clear_stored(f.settings, *f.manager, f.a.id);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("store: "));
  // The store is written before the manager is touched, so a failed write leaves the profile
  // running.
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
}

TEST(DeleteTransaction, RemovesTheFolderClearsTheChoiceAndReleasesTheFlag) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  // The caller takes the flag and the delete gives it back, whether it succeeds or fails.
  ASSERT_TRUE(try_take_model_download_busy());
  ASSERT_TRUE(delete_profile_with_rollback(f.settings, *f.manager, f.a));
  EXPECT_FALSE(fs::exists(f.root / f.a.id));
  EXPECT_EQ(f.stored(), "");
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());

  // The first delete released the flag, so it has to be taken again for the second one.
  ASSERT_TRUE(try_take_model_download_busy());
  EXPECT_TRUE(delete_profile_with_rollback(f.settings, *f.manager, f.a)) << "a missing folder is no failure";
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST(DeleteTransaction, AFolderThatCannotBeRemovedIsActivatedAndStoredAgain) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  // Entries of an immutable folder cannot be removed, so the delete fails after clearing the
  // choice and has to restore it. Declared after the fixture, this guard is destroyed first and
  // unfreezes the folder before the temporary tree is removed.
  testing::Immutable frozen(f.root / f.a.id);
  if (!frozen.on()) GTEST_SKIP() << "the file system cannot make a folder immutable here";
  ASSERT_TRUE(try_take_model_download_busy());
  auto r = delete_profile_with_rollback(f.settings, *f.manager, f.a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("io: "));
  // The error would mention the rollback only if the rollback had failed as well.
  EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("rollback")));
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
  EXPECT_EQ(f.stored(), f.a.id);
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST(DeleteTransaction, AFailedReactivationIsReportedAndTheChoiceStaysCleared) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  testing::Immutable frozen(f.root / f.a.id);
  if (!frozen.on()) GTEST_SKIP() << "the file system cannot make a folder immutable here";
  // Set after the first activation, so only the attempt to activate again during the rollback
  // meets it.
  f.factory.state().fail = "parakeet load: broken";
  ASSERT_TRUE(try_take_model_download_busy());
  auto r = delete_profile_with_rollback(f.settings, *f.manager, f.a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("io: "));
  EXPECT_THAT(r.error(), HasSubstr("; runtime rollback failed: local model not ready: parakeet load: broken"));
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
  // The id is not put back, since it would name a profile that is not running.
  EXPECT_EQ(f.stored(), "");
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST(DeleteTransaction, AFailedWriteKeepsEverythingAndReleasesTheFlag) {
  TransactionsFixture f;
  ASSERT_TRUE(activate_and_store_profile(f.settings, *f.manager, f.a));
  // Saves are broken only now because the activation above needs a working store.
  f.break_saves();
  ASSERT_TRUE(try_take_model_download_busy());
  auto r = delete_profile_with_rollback(f.settings, *f.manager, f.a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("store: "));
  EXPECT_TRUE(fs::exists(f.root / f.a.id));
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
  EXPECT_FALSE(MODEL_DOWNLOAD_BUSY.load());
}

TEST(DownloadBusyFlag, OnlyOneHolderAtATime) {
  ASSERT_TRUE(try_take_model_download_busy());
  EXPECT_FALSE(try_take_model_download_busy());
  release_model_download_busy();
  EXPECT_TRUE(try_take_model_download_busy());
  release_model_download_busy();
}

TEST(ReactivateIfActive, ActivatesOnlyTheStoredProfile) {
  TransactionsFixture f;
  // Comparing with false also rules out an error: an expected that holds an error is never equal
  // to a value.
  EXPECT_EQ(reactivate_if_active(f.settings, *f.manager, f.a), false);
  // Writing the id directly gives a stored choice with nothing active in the manager.
  ASSERT_TRUE(::nuvek::settings::detail::stored(f.settings).set_string(kActiveSpeechModelKey, f.b.id));
  EXPECT_EQ(reactivate_if_active(f.settings, *f.manager, f.a), false);
  EXPECT_EQ(active_profile_id(f.manager), std::nullopt);
  EXPECT_EQ(reactivate_if_active(f.settings, *f.manager, f.b), true);
  EXPECT_EQ(active_profile_id(f.manager), f.b.id);
}

TEST(ReactivateIfActive, AStoredProfileThatFailsVerificationIsForgotten) {
  TransactionsFixture f;
  ASSERT_TRUE(::nuvek::settings::detail::stored(f.settings).set_string(kActiveSpeechModelKey, f.a.id));
  // Same seven bytes in length as "decoder", so the size check passes and only the digest can
  // fail.
  testing::write_file(f.root / f.a.id / "decoder.onnx", "DECODER");
  auto r = reactivate_if_active(f.settings, *f.manager, f.a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("local model not ready: Parakeet profile " + f.a.id + " file "));
  EXPECT_THAT(r.error(), HasSubstr("failed SHA-256 verification"));
  EXPECT_EQ(f.stored(), "");
}

TEST(ReadActiveSpeechModel, ActivatesTheStoredProfileAndNeverClearsIt) {
  TransactionsFixture f;
  EXPECT_EQ(read_active_speech_model(f.settings, *f.manager, f.a), false);
  ASSERT_TRUE(::nuvek::settings::detail::stored(f.settings).set_string(kActiveSpeechModelKey, f.a.id));
  testing::write_file(f.root / f.a.id / "vocab.json", "{}");
  auto r = read_active_speech_model(f.settings, *f.manager, f.a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("local model not ready: "));
  // Unlike reactivate_if_active, this call keeps the choice on failure, so it works again once the
  // files are restored below.
  EXPECT_EQ(f.stored(), f.a.id);
  testing::install_small_profile(f.root);
  EXPECT_EQ(read_active_speech_model(f.settings, *f.manager, f.a), true);
  EXPECT_EQ(active_profile_id(f.manager), f.a.id);
}

}  // namespace
}  // namespace nuvek::local
