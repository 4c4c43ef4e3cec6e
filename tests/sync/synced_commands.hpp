// The dictionary and snippet commands pushing through the real event-log clients, registered as start-up
// registers them, to a stand-in service; and the pull loop on a clock the test moves, against a service that
// records every account's events.
#pragma once

#include "sync/sync.hpp"

#include "api/event_log_service.hpp"
#include "api/fixture.hpp"
#include "auth/signin.hpp"
#include "db/events.hpp"
#include "db/support.hpp"
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "log/log.hpp"
#include "platform/headless/memory_credentials.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvek::sync::test {

using api::test::Answer;
using api::test::ServiceTestServer;
using db::testing::column;

constexpr std::string_view kAda = "ada@example.com";

inline std::string applied(int64_t count, int64_t last_event_id) {
  return R"({"applied": )" + std::to_string(count) + R"(, "last_event_id": )" + std::to_string(last_event_id) + "}";
}

// The ids of the events of every POST the service received, one list per request.
inline std::vector<std::vector<std::string>> posted_ids(const ServiceTestServer& server) {
  std::vector<std::vector<std::string>> out;
  for (const auto& seen : server.requests()) {
    if (seen.method != "POST") continue;
    std::vector<std::string> ids;
    const auto body = api::Json::parse(seen.body);
    for (const auto& e : body.at("events")) ids.push_back(e.at("id").get<std::string>());
    out.push_back(std::move(ids));
  }
  return out;
}

// The commands' shell as start-up wires it for the sync: the database, the session, both sync clients, signing in
// and out with the credential store in memory, the settings and the e-mail sign-in against `base_url`.
inline std::unique_ptr<ipc::test::RunningShell> start_sync_shell(const std::shared_ptr<runtime::Runtime>& runtime,
                                                                 const db::Db& db, api::test::Account& account,
                                                                 const settings::Settings& settings_store,
                                                                 std::shared_ptr<DictionarySync> dict,
                                                                 std::shared_ptr<SnippetSync> snippets,
                                                                 const std::string& base_url) {
  auto database = std::make_shared<db::Db>(db);
  auto session = std::make_shared<auth::Session>(account.session);
  auto manager =
      std::make_shared<auth::AuthManager>(account.session, std::make_shared<platform::MemoryCredentialStore>());
  auth::register_auth_manager(account.session, manager);
  auto settings = std::make_shared<settings::Settings>(settings_store);
  auto signin = std::make_shared<auth::SignInService>(auth::SignInOptions{.base_url = base_url});
  return std::make_unique<ipc::test::RunningShell>(
      std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), runtime,
      [=](const platform::AppHandle& app) {
        app.manage(database);
        app.manage(session);
        app.manage<db::DictionarySync>(dict);
        app.manage<db::SnippetSync>(snippets);
        app.manage(manager);
        app.manage(settings);
        app.manage(signin);
      });
}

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
  void start(const ServiceTestServer& server) { start(server.base_url()); }
  void start(const std::string& base_url) {
    auto runtime =
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    runtime_ = runtime;
    auto client = api::test::client_for(base_url, account_, *runtime);
    auto dict = std::make_shared<DictionarySync>(settings_, account_.session, client, db_);
    auto snippets = std::make_shared<SnippetSync>(settings_, account_.session, client, db_);
    dict_ = dict;
    snippets_ = snippets;
    shell_ = start_sync_shell(runtime, db_, account_, settings_, dict, snippets, base_url);
  }
  ipc::CommandResult call(std::string command, ipc::Json args) {
    return shell_->call(std::move(command), std::move(args));
  }
  void exec_clear() { db::testing::exec(db_, "DELETE FROM sync_outbox"); }
  std::string add(std::string text) {
    auto added = call("dictionary_add", {{"text", std::move(text)}});
    EXPECT_TRUE(added) << added.error().dump();
    return added ? added->at("id").get<std::string>() : std::string();
  }
  // A flush as the pull loop makes it: a refusal for now counts.
  SyncResult flush(FlushAttempt attempt = FlushAttempt::Counted) {
    return runtime_->block_on(dict_->flush(std::string(kAda), attempt));
  }
  SyncResult pull() { return runtime_->block_on(dict_->sync_pull()); }
  // Each queued entry as "<attempts> <last error>".
  std::vector<std::string> queued() const {
    return column(db_, "SELECT attempts || ' ' || coalesce(last_error, '-') FROM sync_outbox ORDER BY seq");
  }
  void enqueue(int count) {
    ASSERT_TRUE(db_.with_transaction([&](sqlite3* conn) -> std::expected<void, db::DbError> {
      for (int i = 0; i < count; ++i) {
        db::DictEventRequest e{"add", fmt::format("e{}", 1000 + i), "w", std::nullopt, false, std::nullopt};
        if (auto r = db::enqueue_outbox(conn, db::kDictionaryCollection, kAda, db::event_body(e), auth::UtcTime::now());
            !r)
          return r;
      }
      return {};
    }));
  }

  db::testing::TempFolder dir_;
  db::Db db_ = db::testing::open_in(dir_);
  settings::Settings settings_{dir_.root() / "config"};
  api::test::Account account_;
  std::string logged_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<DictionarySync> dict_;
  std::shared_ptr<SnippetSync> snippets_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
};

// The commands and the pull loop against a service that records every account's events and replays them.
class AccountRows : public SyncedCommands {
 protected:
  void TearDown() override {
    if (loop_) {
      loop_->abort();
      loop_->blocking_join();
    }
    SyncedCommands::TearDown();
  }
  void sign_in_as(const std::string& email) {
    auth::SessionData data;
    data.token = api::test::EventLogService::token_for(email);
    data.expires_at = api::test::in(std::chrono::hours(1));
    data.email = email;
    account_.session.set(std::move(data));
  }
  ipc::Json ok(std::string command, ipc::Json args = ipc::Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << (r ? std::string() : r.error().dump());
    return r ? *r : ipc::Json();
  }
  SyncResult pull_snippets() { return runtime_->block_on(snippets_->sync_pull()); }
  static std::vector<std::string> ids(const ipc::Json& listed) {
    std::vector<std::string> out;
    for (const auto& row : listed) out.push_back(row.at("id").get<std::string>());
    return out;
  }
  // The ids of the account's dictionary events, in the order the service recorded them.
  std::vector<std::string> recorded(const std::string& account = std::string(kAda)) const {
    std::vector<std::string> out;
    for (const auto& e : service_.events(account, "dictionary")) out.push_back(e.at("id").get<std::string>());
    return out;
  }
  // The requests to the dictionary's log the service got, of one method.
  size_t dictionary_requests(const std::string& method) const {
    size_t n = 0;
    for (const auto& seen : service_.requests())
      if (seen.method == method && seen.target.starts_with(kDictEventsPath)) ++n;
    return n;
  }
  // The dictionary's pull loop on a clock the test moves.
  void start_loop() {
    loop_ = runtime::spawn(runtime_->executor(), "dictionary-sync-pull",
                           [sync = *dict_, clock = clock_] { return dictionary_sync_pull_loop(sync, {}, clock); });
    ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1; }));
  }
  void minute() {
    clock_->advance(kPullInterval);
    ASSERT_TRUE(api::test::eventually([&] { return clock_->sleepers() == 1; })) << "the loop sleeps again";
  }

  api::test::EventLogService service_;
  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
  std::optional<runtime::TaskHandle> loop_;
};

}  // namespace nuvek::sync::test
