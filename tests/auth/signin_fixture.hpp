// A running shell with the account services registered as start-up registers them: the session's manager over a
// credential store held in memory, the settings in a fresh folder, the runtime and the sign-in service.
#pragma once

#include "auth/session.hpp"
#include "auth/signin.hpp"
#include "ipc/commands/commands.hpp"
#include "ipc/shell_fixture.hpp"
#include "platform/credentials.hpp"
#include "platform/headless/memory_credentials.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace nuvek::auth::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/nuvek-signin-XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, so tmpl itself holds the real folder
    // name afterwards and can be stored as the path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights come back first, so a test that took write access away from the folder does not
    // block its removal. Both calls report errors through ec, which is ignored, because a
    // filesystem error thrown from a destructor would end the test program.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Account {
  // The order of these members matters: the manager's initializer uses both the session and the
  // store, so they must be declared above it.
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  Session session;
  std::shared_ptr<AuthManager> manager = std::make_shared<AuthManager>(session, store);

  Account() { register_auth_manager(session, manager); }
  std::optional<std::string> entry(std::string_view account) const { return *store->get(kSessionService, account); }
};

class SignInShell {
 public:
  // An empty settings_folder means the shell's own temporary folder. Passing a folder lets the
  // settings files outlive this shell, for instance to be read by a second one. The start-up
  // callback holds account by reference but the other services by shared pointer.
  SignInShell(Account& account, SignInOptions options, std::shared_ptr<platform::UrlOpener> opener = {},
              std::filesystem::path settings_folder = {})
      : settings_(std::make_shared<settings::Settings>(settings_folder.empty() ? dir_.path() : settings_folder)),
        runtime_(
            std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2})) {
    auto service = std::make_shared<SignInService>(std::move(options));
    shell_ = std::make_unique<ipc::test::RunningShell>(
        std::make_shared<const ipc::CommandTable>(ipc::standard_command_table()), runtime_,
        [&account, service, opener, settings = settings_, rt = runtime_](const platform::AppHandle& app) {
          app.manage(account.manager);
          app.manage(settings);
          app.manage(rt);
          app.manage(service);
          // Without an opener nothing is registered here, rather than a null pointer.
          if (opener) app.manage(opener);
        });
  }

  // "ok <result JSON>" or "error <error JSON>".
  std::string reply(std::string command, ipc::Json args = ipc::Json::object()) {
    ipc::CommandResult r = shell_->call(std::move(command), std::move(args));
    return r ? "ok " + r->dump() : "error " + r.error().dump();
  }
  ipc::test::RunningShell& shell() { return *shell_; }
  const settings::Settings& settings() const { return *settings_; }

 private:
  // Members are destroyed from the bottom up: the shell goes first, then the fixture's hold on the
  // runtime and settings, and the folder last. dir_ must also be built before settings_, which may
  // take its path.
  TempDir dir_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
};

}  // namespace nuvek::auth::test
