// The dictionary and snippet commands pushing through the real event-log clients, registered as start-up
// registers them, to a stand-in service.
#include "sync/sync.hpp"

#include "api/fixture.hpp"
#include "db/support.hpp"
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace nuvek::sync {
namespace {

using api::test::ServiceTestServer;

class SyncedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Warn)},
                          &logged_);
  }
  void TearDown() override {
    shell_.reset();
    log::install_for_test(log::Options{.colour = false});
  }
  void start(const ServiceTestServer& server) {
    auto runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    auto client = api::test::client_for(server.base_url(), account_, *runtime);
    auto dict = std::make_shared<DictionarySync>(settings_, account_.session, client, db_);
    auto snippets = std::make_shared<SnippetSync>(settings_, account_.session, client, db_);
    auto database = std::make_shared<db::Db>(db_);
    auto session = std::make_shared<auth::Session>(account_.session);
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), runtime,
        [=](const platform::AppHandle& app) {
          app.manage(database);
          app.manage(session);
          app.manage<db::DictionarySync>(dict);
          app.manage<db::SnippetSync>(snippets);
        });
  }
  ipc::CommandResult call(std::string command, ipc::Json args) { return shell_->call(std::move(command), std::move(args)); }

  db::testing::TempFolder dir_;
  db::Db db_ = db::testing::open_in(dir_);
  settings::Settings settings_{dir_.root() / "config"};
  api::test::Account account_;
  std::string logged_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
};

TEST_F(SyncedCommands, ADictionaryAddIsPushedAndMovesTheCursor) {
  account_.sign_in("tok-1");
  ServiceTestServer server({{200, R"({"applied": 1, "last_event_id": 1})"}});
  start(server);
  auto added = call("dictionary_add", {{"text", "Nuvek"}, {"replacement", nullptr}});
  ASSERT_TRUE(added) << added.error().dump();
  const std::string id = added->at("id").get<std::string>();

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/dictionary/events");
  EXPECT_EQ(seen[0].body, R"({"events":[{"op":"add","id":")" + id + R"(","text":"Nuvek","is_auto_learned":false}]})");
  EXPECT_EQ(settings_.get_i64(kDictCursorKey), 1);
  EXPECT_TRUE(logged_.empty()) << logged_;
}

TEST_F(SyncedCommands, SignedOutChangesStayLocalAndTheFailedPushIsLogged) {
  ServiceTestServer server;
  start(server);
  auto added = call("snippets_add", {{"name", "sig"}, {"content", "Bob"}, {"localOnly", false}});
  ASSERT_TRUE(added) << added.error().dump();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(logged_.find("snippets_add sync push failed: api: no auth session"), std::string::npos) << logged_;
  auto listed = call("snippets_list", ipc::Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace nuvek::sync
