// Start at login: the desktop entry of this machine and the two commands over the plug-in.
#include "ipc/commands/commands.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "support.hpp"

#include <fstream>
#include <sstream>

namespace nuvek::updater::test {
namespace {

// Covers start at login on two levels: XdgAutostart alone on an entry file in a temporary folder,
// and the autostart_get and autostart_set commands over a managed plug-in. The fixture binds the
// updater commands to a table, and its call() posts one request to the main thread, then blocks
// until the reply comes. Both command tests manage their plug-in before the first call, one the
// real desktop entry under the host's folder, the other a plug-in that refuses.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(XdgAutostart, EnableWritesTheEntryDisableRemovesItAndReadsFollowTheFile) {
  TempDir dir;
  platform::XdgAutostart autostart(dir.path() / "autostart", "nuvek", "/opt/Nuvek App/nuvek");
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // an absent entry is already off
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.enable());  // again: passed on as it comes
  EXPECT_EQ(autostart.is_enabled(), true);
  auto text = read(autostart.entry_path());
  EXPECT_NE(text.find("\nExec=\"/opt/Nuvek App/nuvek\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));

  // A change made outside the application is seen at the next read.
  std::ofstream(autostart.entry_path(), std::ios::app) << "Hidden=true\n";
  // The file is still there, so a check for its existence would answer true; Hidden=true in its
  // text is what turns the entry off. disable() then removes the file all the same.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(XdgAutostart, ProgramPathsAreQuotedAsOneArgument) {
  struct Case {
    std::string_view path;
    std::string exec;
  };
  // A quote, a dollar sign and a backtick gain two backslashes and a backslash becomes four,
  // because the entry is unescaped twice, first as a string value and then as a quoted argument. A
  // percent sign is doubled, as a single one starts a field code.
  const std::vector<Case> cases = {
      {"/usr/bin/nuvek", R"("/usr/bin/nuvek")"}, {"/a b/nuvek", R"("/a b/nuvek")"}, {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME`id`", R"("/a\\$HOME\\`id\\`")"}, {"/a\\b", R"("/a\\\\b")"},         {"/100%/x", R"("/100%%/x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_argument(c.path), c.exec) << c.path;
  // A line break would end the Exec line and make the rest a key of its own, so such a path gets
  // no argument.
  EXPECT_FALSE(platform::desktop_exec_argument("/a\nExec=/bin/evil"));
}

class FailingAutostart final : public platform::AutostartPlugin {
 public:
  std::expected<bool, std::string> is_enabled() const override {
    return std::unexpected(std::string("registry locked"));
  }
  std::expected<void, std::string> enable() override { return std::unexpected(std::string("access denied")); }
  std::expected<void, std::string> disable() override { return std::unexpected(std::string("access denied")); }
};

class AutostartCommands : public ::testing::Test {
 protected:
  AppHost host;
  std::shared_ptr<ipc::Dispatcher> dispatcher;
  void SetUp() override {
    auto table = std::make_shared<ipc::CommandTable>();
    ipc::bind_updater_commands(*table);
    dispatcher = std::make_shared<ipc::Dispatcher>(table, host.runtime());
  }
  ipc::CommandResult call(std::string name, Json args = Json::object()) {
    std::promise<ipc::CommandResult> reply;
    auto answer = reply.get_future();
    // The promise is captured by reference, which holds because answer.get() keeps this frame
    // alive until the reply has been set.
    host.app().run_on_main_thread([&, name, args] {
      EXPECT_TRUE(dispatcher->dispatch(ipc::CommandRequest{
          name, args, "main", host.app(),
          ipc::CommandReply(name, [&reply](ipc::CommandResult r) { reply.set_value(std::move(r)); })}));
    });
    return answer.get();
  }
};

TEST_F(AutostartCommands, ReadAndSwitchThroughThePlugin) {
  host.app().manage<platform::AutostartPlugin>(
      std::make_shared<platform::XdgAutostart>(host.dir() / "autostart", "nuvek", "/usr/bin/nuvek"));
  EXPECT_EQ(call("autostart_get"), ipc::CommandResult(Json(false)));
  EXPECT_EQ(call("autostart_set", {{"enabled", true}}), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(call("autostart_get"), ipc::CommandResult(Json(true)));
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(call("autostart_set", {{"enabled", false}}), ipc::CommandResult(Json(nullptr)));
  EXPECT_EQ(call("autostart_get"), ipc::CommandResult(Json(false)));
}

TEST_F(AutostartCommands, PluginFailuresAreLoggedAndRepliedWithTheSameText) {
  LogCapture logs;
  host.app().manage<platform::AutostartPlugin>(std::make_shared<FailingAutostart>());
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"autostart_get", Json::object(), "autostart_get failed: registry locked"},
      {"autostart_set", {{"enabled", true}}, "autostart_set(true) failed: access denied"},
      {"autostart_set", {{"enabled", false}}, "autostart_set(false) failed: access denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), ipc::CommandResult(std::unexpected(Json(c.error)))) << c.error;
    // One capture serves the three cases; true or false in the text keeps one case from matching
    // another's line.
    EXPECT_NE(logs.text().find("WARN nuvek_core::ipc::autostart: " + c.error), std::string::npos) << logs.text();
  }
}

}  // namespace
}  // namespace nuvek::updater::test
