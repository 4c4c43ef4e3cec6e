// The workflow store over a real database file, and the start-up migrations from each earlier state.
#include "log/log.hpp"
#include "workflow_support.hpp"
#include "workflows/workflows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvek::workflows {
namespace {

using domain::ProviderKind;
using test::user_workflow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Puts a temporary database, settings and an event recorder behind each test. Every call to
// store() makes a new WorkflowStore over the same three, so what a test reads back has gone
// through the database or the settings and not through an object's memory.
class StoreTest : public ::testing::Test {
 protected:
  WorkflowStore store() const { return WorkflowStore(tmp_.db(), settings_->settings(), events_); }

  // Gives the ids in the order load() returns them. Deleted and undecodable rows are missing here,
  // so tests use row() to look at those.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    // Named so that the vector outlives the loop; value() on a temporary would leave the loop with
    // a dangling reference.
    auto loaded = store().load();
    for (const auto& w : loaded.value()) out.push_back(w.id);
    return out;
  }
  // Reads the table past the store, so it also sees rows marked as deleted.
  std::optional<WorkflowRow> row(const std::string& id) const { return find_workflow_row(tmp_.db(), id).value(); }
  // Writes past the store, which lets a test choose the time and the deleted flag and records no
  // event. The ASSERT inside leaves only this helper on failure, not the test that called it.
  void put_row(const Workflow& w, int64_t updated_at, bool deleted = false) const {
    auto r = encode_workflow_row(w, updated_at).value();
    r.deleted = deleted;
    ASSERT_TRUE(upsert_workflow(tmp_.db(), r));
  }

  test::TempDb tmp_;
  std::shared_ptr<test::TestSettings> settings_ = std::make_shared<test::TestSettings>();
  // take() hands over the events recorded so far and empties the recorder, so each check covers
  // just the steps since the previous one.
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
};

// An empty table, no active workflow and an unknown id are all successes without a value, not
// errors.
TEST_F(StoreTest, EmptyTable) {
  EXPECT_THAT(store().load().value(), IsEmpty());
  EXPECT_EQ(store().active_id().value(), std::nullopt);
  EXPECT_EQ(store().get("any").value(), std::nullopt);
}

TEST_F(StoreTest, SaveListsNewestFirstAndRevivesDeletedRows) {
  put_row(user_workflow("old"), 1000);
  put_row(user_workflow("gone"), 2000, true);
  EXPECT_THAT(ids(), ElementsAre("old"));
  // The row exists, but a deleted workflow reads as absent through the store.
  EXPECT_EQ(store().get("gone").value(), std::nullopt);

  auto saved = store().save(user_workflow("gone", "Back"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->display_name, "Back");
  EXPECT_THAT(ids(), ElementsAre("gone", "old"));
  EXPECT_FALSE(row("gone")->deleted);
  EXPECT_THAT(events_->take(), ElementsAre("workflows_changed null"));

  // A name of one space counts as empty. The check comes before the write, so there is neither a
  // row nor an event afterwards.
  auto blank = store().save(user_workflow("x", " "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "validation error: workflow name cannot be empty");
  EXPECT_EQ(row("x"), std::nullopt);
  EXPECT_THAT(events_->take(), IsEmpty());
}

// One broken body must not hide the other workflows, so load() logs it and goes on. A caller
// asking for that very id gets the error instead.
TEST_F(StoreTest, UndecodableRowIsSkippedByLoadButFailsGet) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  put_row(user_workflow("good"), 1000);
  ASSERT_TRUE(upsert_workflow(tmp_.db(), WorkflowRow{"bad", "{oops", 2000, false}));
  EXPECT_THAT(ids(), ElementsAre("good"));
  EXPECT_THAT(captured, HasSubstr("WorkflowStore::load: skipping undeserializable row"));
  auto got = store().get("bad");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("serialisation error: "));
  log::install_for_test(log::Options{.colour = false});
}

// Puts a second "realtime" in front of the encoded one inside behaviorFlags, so the object holds
// the same key twice. Both load() and get() must accept that.
TEST_F(StoreTest, RowWithARepeatInsideAMemberStillLoads) {
  auto body = encode_workflow_row(user_workflow("twice"), 1000).value().body;
  const std::string flags = R"("behaviorFlags":{)";
  auto at = body.find(flags);
  // Fatal because insert needs a real position: adding to npos would wrap round to a small, wrong
  // offset.
  ASSERT_NE(at, std::string::npos);
  body.insert(at + flags.size(), R"("realtime":true,)");
  ASSERT_TRUE(upsert_workflow(tmp_.db(), WorkflowRow{"twice", body, 1000, false}));
  EXPECT_THAT(ids(), ElementsAre("twice"));
  EXPECT_TRUE(store().get("twice").value());
}

// Here the fields of a variant stand in an array, such as {"Explicit":["OpenAI","gpt-5.4-nano"]}.
// The body is written by hand to fix that form, and it also leaves out the translation fields,
// which must not stop it from loading.
TEST_F(StoreTest, RowWithVariantFieldsInArraysLoads) {
  const std::string body =
      R"({"id":"casual","kind":{"Shipped":["casual"]},"displayName":"Casual","iconSystemName":"text.bubble",)"
      R"("sourceLanguage":"auto","sttModel":"UseDefault","toneModel":{"Explicit":["OpenAI","gpt-5.4-nano"]},)"
      R"("behaviorFlags":{"useDictionary":true,"realtime":false}})";
  ASSERT_TRUE(upsert_workflow(tmp_.db(), WorkflowRow{"casual", body, 1000, false}));
  EXPECT_THAT(ids(), ElementsAre("casual"));
  auto got = store().get("casual").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, WorkflowKind::shipped("casual"));
  EXPECT_EQ(got->tone_model, ModelRef::of(ProviderKind::OpenAI, "gpt-5.4-nano"));
}

TEST_F(StoreTest, ActiveWorkflow) {
  put_row(user_workflow("a"), 1000);
  put_row(user_workflow("dead"), 1000, true);

  // An unknown id and a deleted one give the same error, and neither touches the setting.
  for (const char* id : {"nope", "dead"}) {
    auto r = store().set_active(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("workflow not found: ") + id);
  }
  EXPECT_EQ(settings_->value("workflows.active_id"), std::nullopt);

  ASSERT_TRUE(store().set_active("a"));
  // Choosing the workflow that is already active is not a special case: it succeeds and announces
  // again.
  ASSERT_TRUE(store().set_active("a"));
  EXPECT_THAT(events_->take(), ElementsAre(R"(active_workflow_changed "a")", R"(active_workflow_changed "a")"));
  EXPECT_EQ(store().active_id().value(), "a");

  // A stale id in the settings reads as none and stays stored.
  settings_->put("workflows.active_id", "dead");
  EXPECT_EQ(store().active_id().value(), std::nullopt);
  EXPECT_EQ(settings_->value("workflows.active_id"), "dead");
  // An unreadable setting is no active workflow.
  auto unreadable = test::TestSettings::unreadable();
  EXPECT_EQ(WorkflowStore(tmp_.db(), unreadable->settings(), events_).active_id().value(), std::nullopt);
}

TEST_F(StoreTest, DeletingClearsTheActiveIdOnlyWhenActive) {
  put_row(user_workflow("a"), 1000);
  put_row(user_workflow("b"), 1000);
  settings_->put("workflows.active_id", "a");

  ASSERT_TRUE(store().remove("b"));
  EXPECT_THAT(events_->take(), ElementsAre("workflows_changed null"));
  ASSERT_TRUE(store().remove("a"));
  // The active id is cleared and announced before the list change, so a listener hears that
  // nothing is active before it reloads the list.
  EXPECT_THAT(events_->take(), ElementsAre("active_workflow_changed null", "workflows_changed null"));
  // Cleared means stored as an empty string; the setting is not removed.
  EXPECT_EQ(settings_->value("workflows.active_id"), "");
  EXPECT_TRUE(row("a")->deleted);
  // Plain remove() records no tombstone. That is left to remove_shipped().
  EXPECT_THAT(settings_->value("workflows.deleted_shipped.v1"), std::nullopt);

  // Removing an unknown id succeeds and still announces a change.
  ASSERT_TRUE(store().remove("never-existed"));
  EXPECT_THAT(events_->take(), ElementsAre("workflows_changed null"));
}

// The stored value is the older comma-separated form. The new id is merged with the trimmed
// "email" and "coding", and all three are written back as a JSON array, so the setting moves to
// the new form on the first deletion.
TEST_F(StoreTest, DeletingABuiltInAddsToTheTombstonesIncludingLegacyOnes) {
  // Index 0 is casual and index 1 is formal; the migration tests below rely on the same order.
  put_row(seed_casual_formal_workflows()[0], 1000);
  settings_->put("workflows.deleted_shipped.v1", " email , coding ");
  ASSERT_TRUE(store().remove_shipped("casual"));
  EXPECT_THAT(store().deleted_shipped_ids(), UnorderedElementsAre("casual", "email", "coding"));
  auto stored = nlohmann::json::parse(settings_->value("workflows.deleted_shipped.v1").value());
  EXPECT_TRUE(stored.is_array());
  EXPECT_EQ(stored.size(), 3u);
}

// A JSON array of strings is read as such, and other text is split at commas with spaces and tabs
// trimmed. An empty piece is kept, so "a,,b" gives three ids. "[1,2]" is valid JSON but holds no
// strings, so it is split as text into "[1" and "2]".
TEST_F(StoreTest, TombstoneForms) {
  struct Case {
    std::string stored;
    std::set<std::string> ids;
  };
  const Case cases[] = {
      {"", {}},
      {"[]", {}},
      {R"(["a","b"])", {"a", "b"}},
      {" a ,\tb ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"[1,2]", {"[1", "2]"}},
  };
  for (const auto& c : cases) {
    settings_->put("workflows.deleted_shipped.v1", c.stored);
    EXPECT_EQ(store().deleted_shipped_ids(), c.ids) << c.stored;
  }
}

// ---- migrations ---------------------------------------------------------------------------------------------

class MigrationTest : public StoreTest {
 protected:
  // The constructor runs the migrations, and the state is dropped at once. What the tests examine
  // is what a start leaves in the database, the settings and the events.
  void start() { WorkflowsState state(tmp_.db(), settings_->settings(), events_); }
};

TEST_F(MigrationTest, FreshInstallation) {
  start();
  EXPECT_THAT(ids(), ElementsAre("formal", "casual", "default"));
  // Each migration leaves its own marker, and these are what keep the second start below from
  // repeating the work.
  for (const char* key : {"workflows.seed_done.v1", "workflows.slim_seed.v2", "workflows.modelRefresh.v1"})
    EXPECT_EQ(settings_->value(key), "true") << key;
  EXPECT_EQ(settings_->value("workflows.deleted_shipped.v1"), "[]");
  EXPECT_EQ(store().active_id().value(), std::nullopt);
  EXPECT_THAT(events_->take(), ElementsAre("workflows_changed null", "workflows_changed null"));
  EXPECT_EQ(store().get("default").value(), seed_default_workflow());

  // Second start: only the default check runs, and it still announces.
  auto before = row("casual");
  start();
  // Compares the whole row, so even a rewrite with a newer updated_at would fail.
  EXPECT_EQ(row("casual"), before);
  EXPECT_THAT(events_->take(), ElementsAre("workflows_changed null"));
}

TEST_F(MigrationTest, DeletedBuiltInsStayDeleted) {
  // Tombstoned default and casual never come back; an untombstoned deleted default row is left as it is.
  settings_->put("workflows.deleted_shipped.v1", R"(["casual"])");
  put_row(seed_default_workflow(), 10, true);
  start();
  EXPECT_THAT(ids(), ElementsAre("formal"));
  EXPECT_TRUE(row("default")->deleted);
}

// With no seed marker the first-run seed still runs, and a deleted flag alone does not stop it.
// Only a tombstone does. The default workflow differs: its deleted row stays deleted, as the test
// above shows.
TEST_F(MigrationTest, FirstRunSeedRevivesAnUntombstonedDeletedRow) {
  put_row(seed_casual_formal_workflows()[0], 10, true);
  start();
  EXPECT_FALSE(row("casual")->deleted);
}

TEST_F(MigrationTest, SlimSeedRetiresUnchangedEmailAndCoding) {
  // Skips the first-run seed, so casual is never added and is missing from the list at the end.
  settings_->put("workflows.seed_done.v1", "true");
  auto email = seed_email_workflow();
  email.cached_prompt_version = 7;  // still counts as unchanged
  put_row(email, 10);
  put_row(seed_coding_workflow(), 20);
  start();
  EXPECT_TRUE(row("email")->deleted);
  EXPECT_TRUE(row("coding")->deleted);
  // Retiring does more than mark the rows: both ids also become tombstones, which later seeding
  // respects.
  EXPECT_THAT(store().deleted_shipped_ids(), UnorderedElementsAre("email", "coding"));
  EXPECT_THAT(ids(), ElementsAre("formal", "default"));
}

// Each row is kept for a different reason. Email differs from its seed by added_from_catalog_at,
// which counts as a change, while coding equals its seed but is the active workflow.
TEST_F(MigrationTest, SlimSeedKeepsActiveAndChangedBuiltIns) {
  settings_->put("workflows.seed_done.v1", "true");
  settings_->put("workflows.active_id", "coding");
  auto email = seed_email_workflow();
  email.added_from_catalog_at = 3.0;
  put_row(email, 10);
  put_row(seed_coding_workflow(), 20);
  start();
  EXPECT_FALSE(row("email")->deleted);
  EXPECT_FALSE(row("coding")->deleted);
  EXPECT_THAT(store().deleted_shipped_ids(), IsEmpty());
}

TEST_F(MigrationTest, SlimSeedRestoresFormalUnlessTombstoned) {
  settings_->put("workflows.seed_done.v1", "true");
  put_row(seed_casual_formal_workflows()[1], 10, true);
  start();
  EXPECT_FALSE(row("formal")->deleted);
  // Restoring stamps a new time in place of the 10.
  EXPECT_GT(row("formal")->updated_at, 10);

  // The second half needs its own database and settings, since the first start has already set the
  // markers. With formal tombstoned, not even a deleted row is created.
  test::TempDb other;
  auto settings = std::make_shared<test::TestSettings>();
  settings->put("workflows.seed_done.v1", "true");
  settings->put("workflows.deleted_shipped.v1", R"(["formal"])");
  WorkflowsState state(other.db(), settings->settings(), events_);
  EXPECT_EQ(find_workflow_row(other.db(), "formal").value(), std::nullopt);
}

// Only the exact text "true" counts as done. "True" makes the slim seed run again, and it then
// overwrites the marker with the exact form.
TEST_F(MigrationTest, MarkerMustBeExactlyTrue) {
  settings_->put("workflows.seed_done.v1", "true");
  settings_->put("workflows.slim_seed.v2", "True");
  settings_->put("workflows.modelRefresh.v1", "true");
  start();
  EXPECT_EQ(settings_->value("workflows.slim_seed.v2"), "true");
  EXPECT_THAT(ids(), ElementsAre("formal", "default"));  // the slim seed ran and restored formal
}

// The first two markers are set, so only the default check and the refresh run. The workflows
// cover a live row with two old models, a deleted row, a row that must stay as it is, and a body
// that cannot be decoded.
TEST_F(MigrationTest, ModelRefreshRewritesInPlace) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  settings_->put("workflows.seed_done.v1", "true");
  settings_->put("workflows.slim_seed.v2", "true");
  auto w = user_workflow("mine");
  w.tone_model = ModelRef::of(ProviderKind::OpenAI, "gpt-4o-mini");
  w.translate_model = ModelRef::of(ProviderKind::OpenAI, "gpt-4o");
  w.translate_target_language = domain::Language::German;
  put_row(w, 5000);
  auto gone = user_workflow("gone");
  gone.stt_model = ModelRef::of(ProviderKind::NuvekOpenAI, "whisper-1");
  put_row(gone, 4000, true);
  auto other = user_workflow("other");
  // The same model name under other providers or in another role is left alone: "gpt-4o" is
  // replaced for OpenAI translation, but not for Anthropic speech or NuvekOpenAI tone.
  other.stt_model = ModelRef::of(ProviderKind::Anthropic, "gpt-4o");
  other.tone_model = ModelRef::of(ProviderKind::NuvekOpenAI, "gpt-4o");
  put_row(other, 3000);
  // Kept as text, so the later check also catches a rewrite that changes only the formatting.
  auto other_body = row("other")->body;
  ASSERT_TRUE(upsert_workflow(tmp_.db(), WorkflowRow{"broken", "[", 1, false}));

  start();
  auto mine = store().get("mine").value().value();
  EXPECT_EQ(mine.tone_model->explicit_model->model_id, "gpt-5.4-nano");
  EXPECT_EQ(mine.translate_model->explicit_model->model_id, "gpt-5-mini");
  // The refresh keeps the old time, so the workflow does not jump to the top of the list.
  EXPECT_EQ(row("mine")->updated_at, 5000);
  // A deleted row gets its model updated too but stays deleted, so it would not return with an
  // outdated model.
  EXPECT_TRUE(row("gone")->deleted);
  EXPECT_EQ(decode_workflow_row(row("gone")->body).value().stt_model.explicit_model->model_id, "gpt-transcribe");
  EXPECT_EQ(row("other")->body, other_body);
  EXPECT_THAT(captured, HasSubstr("model refresh: workflow body does not deserialize; skipping"));
  // Counts rows, not models: "mine" had two models replaced and counts once, and "gone" is the
  // second.
  EXPECT_THAT(captured, HasSubstr("model refresh migration done changed=2"));
  // The default check's event, then the refresh's.
  EXPECT_THAT(events_->take(), ElementsAre("workflows_changed null", "workflows_changed null"));
  log::install_for_test(log::Options{.colour = false});
}

TEST_F(MigrationTest, DatabaseFailureIsLoggedAndStartUpGoesOn) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  // Dropped before the start, so each of the three steps fails on its own. The three log lines
  // show that one failure does not stop the next step.
  tmp_.exec("DROP TABLE workflows");
  start();
  EXPECT_THAT(captured, HasSubstr("WorkflowsState::new: migrate_if_needed failed; continuing"));
  EXPECT_THAT(captured, HasSubstr("WorkflowsState::new: run_slim_seed_migration failed; continuing"));
  EXPECT_THAT(captured, HasSubstr("WorkflowsState::new: run_model_refresh_migration failed; continuing"));
  // The marker is not set after a failure, so the seed gets another try at the next start.
  EXPECT_EQ(settings_->value("workflows.seed_done.v1"), std::nullopt);
  auto listed = store().load();
  // A missing table is reported as an error and not as an empty list.
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().text(), HasSubstr("database error: no such table"));
  log::install_for_test(log::Options{.colour = false});
}

}  // namespace
}  // namespace nuvek::workflows
