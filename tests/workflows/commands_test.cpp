// The workflow, tone-style and translate-setting commands as a page calls them, through the dispatcher.
#include "ipc/commands/commands.hpp"
#include "settings/stored_form_internal.hpp"
#include "ipc/shell_fixture.hpp"
#include "workflow_support.hpp"
#include "workflows/workflows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nuvek::workflows {
namespace {

using ipc::CommandResult;
using ipc::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Commands report failure as the unexpected side of CommandResult holding a JSON string, so
// comparing against this value checks both that the call failed and its exact wording.
CommandResult error_json(std::string text) { return std::unexpected(Json(std::move(text))); }

// Gives each test its own database and settings folder, plus a running shell that holds the
// standard command table. Tests act by command name and read back events flattened to one string,
// name then payload, such as "workflows_changed null".
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = std::make_shared<settings::Settings>(tmp_.root() / "config");
    // The callback below fills the application with the state the commands work on. It captures
    // this, so the fixture's members must outlive the shell.
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), runtime_,
        [this](const platform::AppHandle& app) {
          // The store's events go straight to the recorder: a state holding the application's handle while the
          // application holds the state would never be freed.
          state_ = std::make_shared<WorkflowsState>(
              tmp_.db(), *settings_,
              std::make_shared<test::FunctionEvents>([this](std::string_view name, const Json& payload) {
                // The runtime has threads of its own, so an event can arrive away from the test's
                // thread; take_events holds the same mutex while it empties the list.
                std::lock_guard lock(mutex_);
                events_.push_back(std::string(name) + " " + payload.dump());
              }));
          // The fixture keeps a second reference, which lets a test ask the store directly for
          // what a command would hide.
          app.manage(state_);
          app.manage(std::make_shared<ToneStyleStore>(tmp_.db()));
          app.manage(settings_);
          app.manage(std::make_shared<LastRunReceiptStore>());
          // Stands in for the tray: it counts requests and reports success, so a test can check
          // that a rebuild was asked for without having a tray.
          app.manage(std::make_shared<TrayRebuildHook>(TrayRebuildHook{[this](const platform::AppHandle&) {
            ++tray_rebuilds_;
            return std::expected<void, std::string>();
          }}));
          // Events sent through the application join the store's events in one list, so a test can
          // check the order between the two routes.
          app.add_event_sink([this](std::string_view name, const Json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(name) + " " + payload.dump());
          });
        });
    // Drops whatever was recorded while starting up, so a test's first check sees only its own
    // events.
    take_events();
  }
  // The shell must go first. Members are destroyed in reverse order, and mutex_ and events_ are
  // declared after shell_, so without this reset they would be gone while callbacks that use them
  // still existed.
  void TearDown() override { shell_.reset(); }

  // Reading also empties the list, so each call returns only what happened since the previous one.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  CommandResult call(std::string command, Json args = Json::object()) {
    return shell_->call(std::move(command), std::move(args));
  }
  // The result is held in a named variable so that the array outlives the loop over it. A failed
  // call makes value() throw, which fails the test.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    auto listed = call("workflows_list");
    for (const auto& w : listed.value()) out.push_back(w.at("id").get<std::string>());
    return out;
  }
  // Builds the JSON through the same row-to-payload conversion as the product code, so tests start
  // from a valid shape and spoil one field at a time.
  static Json payload(std::string id, std::string name = "Mine") {
    return payload_to_json(workflow_to_payload(test::user_workflow(std::move(id), std::move(name))));
  }

  // Declared first and therefore destroyed last, after the settings, state and runtime that were
  // built around it.
  test::TempDb tmp_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<WorkflowsState> state_;
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<ipc::test::RunningShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  int tray_rebuilds_ = 0;
};

TEST_F(CommandsTest, FreshInstallationListsTheBuiltIns) {
  EXPECT_THAT(listed_ids(), ElementsAre("formal", "casual", "default"));
  EXPECT_EQ(call("workflows_get_active"), CommandResult(Json(nullptr)));
  auto first = call("workflows_list").value().at(0);
  // Comparing the dumped text rather than parsed values also fixes the key order, and that unset
  // fields are written as null instead of being left out.
  EXPECT_EQ(first.dump(),
            R"({"id":"formal","kind":{"Shipped":{"seed_id":"formal"}},"displayName":"Formal",)"
            R"("iconSystemName":"doc.text","sourceLanguage":"auto","sttModel":"UseDefault","toneStyleId":"formal",)"
            R"("toneModel":"UseDefault","translateModel":null,"translateTargetLanguage":null,)"
            R"("behaviorFlags":{"useDictionary":true,"realtime":false},"cachedPromptVersion":null,)"
            R"("addedFromCatalogAt":null})");
}

TEST_F(CommandsTest, SaveValidatesEchoesAndMovesToTheFront) {
  auto bad = payload("w");
  bad["toneStyleId"] = "formal";
  EXPECT_EQ(call("workflows_save", {{"workflow", bad}}), error_json("tone role requires a prompt"));
  // A refused save must not announce a change.
  EXPECT_THAT(take_events(), IsEmpty());

  auto p = payload("w");
  // A value other than the default shows that the field survives both the echo and the stored copy
  // read back below.
  p["cachedPromptVersion"] = 7;
  auto saved = call("workflows_save", {{"workflow", p}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, p);
  EXPECT_THAT(take_events(), ElementsAre("workflows_changed null"));
  EXPECT_EQ(call("workflows_list").value().at(0).at("cachedPromptVersion"), 7);
  // Reusing a built-in's id replaces that entry instead of adding another: the list goes from w,
  // formal, casual, default to casual, w, formal, default.
  ASSERT_TRUE(call("workflows_save", {{"workflow", payload("casual", "Mine too")}}));
  EXPECT_THAT(listed_ids(), ElementsAre("casual", "w", "formal", "default"));

  auto missing = payload("x");
  missing.erase("sttModel");
  auto r = call("workflows_save", {{"workflow", missing}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().get<std::string>(), HasSubstr("missing field `sttModel`"));
}

TEST_F(CommandsTest, DeletingUserAndBuiltInWorkflows) {
  ASSERT_TRUE(call("workflows_save", {{"workflow", payload("mine")}}));
  ASSERT_TRUE(call("workflows_set_active", {{"id", "mine"}}));
  take_events();
  EXPECT_EQ(call("workflows_delete", {{"id", "mine"}}), CommandResult(Json(nullptr)));
  // Deleting the active workflow also clears the active id, and that is announced before the list
  // change.
  EXPECT_THAT(take_events(), ElementsAre("active_workflow_changed null", "workflows_changed null"));
  EXPECT_EQ(call("workflows_get_active"), CommandResult(Json(nullptr)));
  // Only built-ins need a tombstone, so deleting a user workflow leaves the stored list empty.
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("workflows.deleted_shipped.v1"), "[]");

  EXPECT_EQ(call("workflows_delete", {{"id", "casual"}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("workflows.deleted_shipped.v1"), R"(["casual"])");
  // Deleting the soft-deleted built-in again takes the user path; an unknown id still announces.
  ASSERT_TRUE(call("workflows_delete", {{"id", "casual"}}));
  take_events();
  EXPECT_EQ(call("workflows_delete", {{"id", "ghost"}}), CommandResult(Json(nullptr)));
  EXPECT_THAT(take_events(), ElementsAre("workflows_changed null"));

  // A restart does not bring casual back; saving it explicitly does, and the tombstone stays.
  WorkflowsState restarted(tmp_.db(), *settings_, std::make_shared<test::RecordingEvents>());
  // The second state shares the database and settings with the first, so a built-in it had seeded
  // again would appear in this listing.
  EXPECT_THAT(listed_ids(), ElementsAre("formal", "default"));
  ASSERT_TRUE(call("workflows_save", {{"workflow", payload("casual")}}));
  EXPECT_THAT(listed_ids(), ElementsAre("casual", "formal", "default"));
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("workflows.deleted_shipped.v1"), R"(["casual"])");
}

TEST_F(CommandsTest, DeletingAnUndecodableRowFailsAndKeepsIt) {
  // The body is cut-off JSON and the last field marks the row as not deleted. Deleting has to
  // decode the body first, so the command stops there and the flag stays false.
  ASSERT_TRUE(upsert_workflow(tmp_.db(), WorkflowRow{"bad", "{", 1, false}));
  auto r = call("workflows_delete", {{"id", "bad"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().get<std::string>(), HasSubstr("serialisation error: "));
  EXPECT_FALSE(find_workflow_row(tmp_.db(), "bad").value()->deleted);
}

TEST_F(CommandsTest, ARowWhoseBodyIsNotTextIsSkippedRefusedAndRemovable) {
  // The x'' literal makes SQLite store a BLOB, so the column's storage type is what gets refused
  // here, not the body's content.
  tmp_.exec("INSERT INTO workflows (id, body, updated_at, deleted) VALUES ('blob', x'7b7d', 9999999999999, 0)");
  EXPECT_THAT(listed_ids(), ElementsAre("formal", "casual", "default"));
  auto got = state_->store().get("blob");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, WorkflowError::Kind::Serialisation);
  EXPECT_THAT(got.error().text(), HasSubstr("BLOB"));
  take_events();
  // Taken before the delete, to compare with the value afterwards.
  const auto tombstones = ::nuvek::settings::detail::stored(*settings_).get_string("workflows.deleted_shipped.v1");

  EXPECT_EQ(call("workflows_delete", {{"id", "blob"}}), CommandResult(Json(nullptr)));
  EXPECT_THAT(take_events(), ElementsAre("workflows_changed null"));
  // Deletion is soft: the row can still be found, with its flag set. Unlike the cut-off text body
  // in the test above, a BLOB body does not block it.
  EXPECT_TRUE(find_workflow_row(tmp_.db(), "blob").value()->deleted);
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("workflows.deleted_shipped.v1"),
            tombstones);  // not taken for a built-in
}

TEST_F(CommandsTest, SetActiveThatCannotBeStoredFailsWithTheStoreTextAndEmitsNothing) {
  ASSERT_TRUE(call("workflows_set_active", {{"id", "formal"}}));
  take_events();
  // A file where the settings folder was: every save fails, root or not.
  const auto config = tmp_.root() / "config";
  // With a plain file at the folder's path, nothing can be created beneath it. Removing write
  // permission would not stop a root user.
  std::filesystem::rename(config, tmp_.root() / "moved");
  std::ofstream(config) << "a file where the folder was";

  auto r = call("workflows_set_active", {{"id", "casual"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().get<std::string>(), ::testing::StartsWith("store: "));
  EXPECT_THAT(take_events(), IsEmpty());
  // The failed call must not leave casual active in memory; the earlier choice still answers.
  EXPECT_EQ(call("workflows_get_active"), CommandResult(Json("formal")));
}

TEST_F(CommandsTest, SetActive) {
  EXPECT_EQ(call("workflows_set_active", {{"id", "nope"}}), error_json("workflow not found: nope"));
  EXPECT_EQ(call("workflows_set_active", {{"id", "formal"}}), CommandResult(Json(nullptr)));
  // The payload is a JSON string, hence the quotes around the id.
  EXPECT_THAT(take_events(), ElementsAre(R"(active_workflow_changed "formal")"));
  EXPECT_EQ(call("workflows_get_active"), CommandResult(Json("formal")));
  ::nuvek::settings::detail::stored(*settings_).set_string("workflows.active_id", "casual").value();
  // The last field marks casual as deleted while the stored active id still points at it.
  ASSERT_TRUE(upsert_workflow(tmp_.db(), WorkflowRow{"casual", "{}", 1, true}));
  EXPECT_EQ(call("workflows_get_active"), CommandResult(Json(nullptr)));
  // Reading reports null for the deleted workflow but does not rewrite the setting.
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("workflows.active_id"), "casual");
}

TEST_F(CommandsTest, ToneStyles) {
  Json dto = {{"id", "   "}, {"display_name", " Warm "}, {"prompt_text", "be warm"}, {"source", "server"}};
  auto id = call("tone_styles_save", {{"dto", dto}});
  ASSERT_TRUE(id);
  // A blank id counts as none, so the save makes one; 36 characters is the length of a UUID
  // written with hyphens.
  EXPECT_EQ(id->get<std::string>().size(), 36u);
  EXPECT_THAT(take_events(), ElementsAre("tone_styles_changed null"));

  // Whitespace alone counts as an empty name, although a name with other text keeps its outer
  // spaces, as " Warm " does in the listing below.
  dto["display_name"] = " \t";
  EXPECT_EQ(call("tone_styles_save", {{"dto", dto}}), error_json("Name and prompt required"));
  EXPECT_THAT(take_events(), IsEmpty());

  // Both rows carry the same trailing numbers and s2 goes in first, so s1 coming before s2 in the
  // listing cannot come from insertion order.
  ASSERT_TRUE(upsert_tone_style(tmp_.db(), ToneStyleRow{"s2", "b", "p", "icon", "server", 3, 1}));
  ASSERT_TRUE(upsert_tone_style(tmp_.db(), ToneStyleRow{"s1", "A", "p", std::nullopt, "server", 3, 1}));
  auto list = call("tone_styles_list").value();
  ASSERT_EQ(list.size(), 3u);
  // The request said "server", but a style saved through the command is listed as "custom".
  EXPECT_EQ(list[0].dump(),
            R"({"id":")" + id->get<std::string>() +
                R"(","display_name":" Warm ","prompt_text":"be warm","icon_system_name":null,"source":"custom"})");
  EXPECT_EQ(list[1].at("id"), "s1");
  EXPECT_EQ(list[2].at("id"), "s2");

  // Saving over a server style makes it custom, with a fresh created_at.
  Json over = {
      {"id", "s2"}, {"display_name", "b"}, {"prompt_text", "q"}, {"icon_system_name", nullptr}, {"source", "server"}};
  ASSERT_TRUE(call("tone_styles_save", {{"dto", over}}));
  // The first value() unwraps the query's result, the second the row that may be absent.
  auto row = get_tone_style(tmp_.db(), "s2").value().value();
  EXPECT_EQ(row.source, "custom");
  EXPECT_EQ(row.server_version, std::nullopt);
  EXPECT_EQ(row.icon_system_name, std::nullopt);
  take_events();

  EXPECT_EQ(call("tone_styles_delete", {{"id", "missing"}}), CommandResult(Json(nullptr)));
  EXPECT_THAT(take_events(), ElementsAre("tone_styles_changed null"));
}

TEST_F(CommandsTest, TranslateSettings) {
  EXPECT_EQ(call("translate_settings_get").value().dump(), R"({"enabled":false,"target_language":"english"})");
  ::nuvek::settings::detail::stored(*settings_).set_string("settings.translateTargetLanguage", "").value();
  EXPECT_EQ(call("translate_settings_get").value().at("target_language"), "english");

  // The command stores the name as given, without checking that it is a known language, and the
  // get returns it unchanged.
  Json value = {{"enabled", true}, {"target_language", "klingon"}};
  EXPECT_EQ(call("translate_settings_set", {{"value", value}}), CommandResult(Json(nullptr)));
  EXPECT_EQ(call("translate_settings_get").value(), value);
  EXPECT_THAT(take_events(), ElementsAre("translate_settings_changed null"));
  // One set call writes two settings but causes a single event and a single tray rebuild.
  EXPECT_EQ(tray_rebuilds_, 1);
  // A name that is no language translates to English.
  EXPECT_EQ(translate_target_reader(*settings_)(), domain::Language::English);
  ::nuvek::settings::detail::stored(*settings_).set_string("settings.translateTargetLanguage", "german").value();
  EXPECT_EQ(translate_target_reader(*settings_)(), domain::Language::German);
}

TEST(TranslateSettingsSet, EveryStepRunsAndTheFirstWriteErrorIsReported) {
  std::vector<std::string> steps;
  // The steps are passed in as callbacks, so each can be made to fail without a shell. Three of
  // the four fail here, each with a different text, to show which one is reported.
  TranslateSettingsEffects effects{
      [&](bool) -> std::expected<void, std::string> {
        steps.push_back("enabled");
        return std::unexpected(std::string("disk full"));
      },
      [&](const std::string& t) -> std::expected<void, std::string> {
        steps.push_back("target " + t);
        return std::unexpected(std::string("second"));
      },
      [&]() -> std::expected<void, std::string> {
        steps.push_back("emit");
        return std::unexpected(std::string("gone"));
      },
      [&]() -> std::expected<void, std::string> {
        steps.push_back("tray");
        return {};
      },
  };
  auto r = translate_settings_set(effects, TranslateSettings{true, "german"});
  ASSERT_FALSE(r);
  // Only the first write's text comes back, with the store prefix; "second" and "gone" are
  // dropped.
  EXPECT_EQ(r.error(), "store: disk full");
  // A failure does not cut the sequence short: the target is still written, and the event and tray
  // steps still run.
  EXPECT_THAT(steps, ElementsAre("enabled", "target german", "emit", "tray"));
}

TEST_F(CommandsTest, ReceiptIsNullBeforeTheFirstDictation) {
  // The receipt store starts empty, and having no receipt is a successful null rather than an
  // error.
  EXPECT_EQ(call("last_run_receipt_get"), CommandResult(Json(nullptr)));
}

}  // namespace
}  // namespace nuvek::workflows
