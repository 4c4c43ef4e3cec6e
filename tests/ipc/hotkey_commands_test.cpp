// The hotkey commands as a page calls them: through the dispatcher, with the settings store registered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "hotkey/hotkey.hpp"
#include "settings/stored_form_internal.hpp"
#include "ipc/commands/commands.hpp"
#include "settings/settings.hpp"
#include "shell_fixture.hpp"

namespace nuvek::ipc {
namespace {

using test::RunningShell;

std::shared_ptr<const CommandTable> hotkey_commands_standard() {
  return std::make_shared<const CommandTable>(standard_command_table());
}

// Builds the failure side of a command's answer: the page receives the error as a bare JSON
// string, not as an object.
CommandResult error_json(std::string text) { return std::unexpected(Json(std::move(text))); }

// Gives each test its own temporary folder, settings store and running shell, so that stored
// bindings cannot leak from one test to another.
class HotkeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvek-hotkey-ipc-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in place, so tmpl must be modifiable
    // and is copied to root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    config_ = root_ / "config";
    settings_ = std::make_shared<settings::Settings>(config_);
    // The last argument runs during the shell's setup and registers the store there, so the first
    // call already finds it.
    shell_ = std::make_unique<RunningShell>(
        hotkey_commands_standard(),
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}),
        [s = settings_](const platform::AppHandle& app) { app.manage(s); });
    // The hotkey configuration belongs to the process, not to the shell, so a binding applied by
    // an earlier test would still be in force without this reset.
    hotkey::set_hotkey_config(hotkey::default_hotkey_binding());
  }
  void TearDown() override {
    // The shell goes first: its destructor stops the shell thread and the runtime, so the folder
    // is removed after the commands have ended.
    shell_.reset();
    std::filesystem::remove_all(root_);
  }
  // Every later save fails: the settings folder becomes a file.
  void break_saves() {
    // The rename throws if the folder does not exist. Nothing can be created below a regular file,
    // and unlike removed write permission this also holds for a privileged user.
    std::filesystem::rename(config_, root_ / "moved");
    std::ofstream(config_) << "a file where the folder was";
  }
  std::string stored_file() {
    // A file that cannot be opened reads as empty text, so a missing store shows up as a failed
    // search in the caller.
    std::ifstream in(config_ / "nuvek.store.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  std::filesystem::path config_;
  std::shared_ptr<settings::Settings> settings_;
  std::unique_ptr<RunningShell> shell_;
};

TEST_F(HotkeyCommands, SetThenGetCurrent) {
  // Nothing has been stored yet, so the answer is the default binding.
  EXPECT_EQ(shell_->call("hotkey_get_current").value().dump(), R"({"mode":"double_tap","trigger":"RightControl"})");

  // An accepted binding can still carry a warning, which is the success value here. The checks
  // that follow look for the same binding in the command's answer, the store, the file and the
  // live configuration.
  EXPECT_EQ(shell_->call("hotkey_set", {{"binding", {{"mode", "hold"}, {"trigger", "RightAlt"}}}}),
            CommandResult(Json("right_alt_alt_gr")));
  EXPECT_EQ(shell_->call("hotkey_get_current").value().dump(), R"({"mode":"hold","trigger":"RightAlt"})");
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("settings.hotkey"),
            R"({"mode":"hold","trigger":"RightAlt"})");
  EXPECT_NE(stored_file().find(R"("settings.hotkey")"), std::string::npos) << stored_file();
  EXPECT_EQ(hotkey::hotkey_config().binding(), (hotkey::HotkeyBinding{hotkey::HotkeyMode::Hold, "RightAlt"}));

  // The array form of the record is read too; an accepted binding without warning answers null.
  EXPECT_EQ(shell_->call("hotkey_set", {{"binding", Json::array({"toggle", "Ctrl+Alt+Space"})}}),
            CommandResult(Json(nullptr)));
  EXPECT_EQ(hotkey::hotkey_config().binding(), (hotkey::HotkeyBinding{hotkey::HotkeyMode::Toggle, "Ctrl+Alt+Space"}));

  // A legacy bare text in the store reads as a toggle binding.
  ASSERT_TRUE(::nuvek::settings::detail::stored(*settings_).set_string("settings.hotkey", "  Alt+`  "));
  EXPECT_EQ(shell_->call("hotkey_get_current").value().dump(), R"({"mode":"toggle","trigger":"Alt+`"})");
}

TEST_F(HotkeyCommands, RefusalsAnswerTheReasonsWireText) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"mode", "double_tap"}, {"trigger", "F8"}}, "double_tap_needs_modifier"},
      {{{"mode", "hold"}, {"trigger", "A"}}, "hold_needs_modifier_or_fkey"},
      {{{"mode", "toggle"}, {"trigger", "Ctrl+Alt+Delete"}}, "os_reserved"},
      {{{"mode", "toggle"}, {"trigger", "Ctrl+a"}}, "unsupported_key"},
      {{{"mode", "toggle"}, {"trigger", "Ctrl + A"}}, "unparseable"},
  };
  for (const auto& [binding, reason] : cases) {
    EXPECT_EQ(shell_->call("hotkey_set", {{"binding", binding}}), error_json(reason)) << binding.dump();
  }
  // The cases share one store and one configuration, so checking both once after the loop shows
  // that none of the refusals saved or applied anything.
  EXPECT_EQ(::nuvek::settings::detail::stored(*settings_).get_string("settings.hotkey"), std::nullopt);
  EXPECT_EQ(hotkey::hotkey_config().binding(), hotkey::default_hotkey_binding());
}

TEST_F(HotkeyCommands, ArgumentsThatAreNotABindingAreRefusedByTheDispatch) {
  // These fail while the argument is decoded, before the binding rules are consulted, so the text
  // names the argument and the command instead of giving a bare reason such as "os_reserved".
  EXPECT_EQ(shell_->call("hotkey_set", {{"binding", {{"mode", "press"}, {"trigger", "F8"}}}}),
            error_json("invalid args `binding` for command `hotkey_set`: unknown variant `press`, expected one of "
                       "`toggle`, `hold`, `double_tap`"));
  EXPECT_EQ(shell_->call("hotkey_set", {{"binding", {{"mode", "hold"}}}}),
            error_json("invalid args `binding` for command `hotkey_set`: missing field `trigger`"));
  EXPECT_EQ(
      shell_->call("hotkey_set", Json::object()),
      error_json("invalid args `binding` for command `hotkey_set`: command hotkey_set missing required key binding"));
}

TEST_F(HotkeyCommands, AFailedSaveKeepsTheOldBinding) {
  ASSERT_EQ(shell_->call("hotkey_set", {{"binding", {{"mode", "hold"}, {"trigger", "F8"}}}}),
            CommandResult(Json(nullptr)));
  break_saves();
  // Storage fails although toggle on F9 is an acceptable binding. Both the stored and the live
  // binding must stay at hold on F8, or the page and the running hotkey would disagree.
  EXPECT_EQ(shell_->call("hotkey_set", {{"binding", {{"mode", "toggle"}, {"trigger", "F9"}}}}),
            error_json("storage_failed"));
  EXPECT_EQ(shell_->call("hotkey_get_current").value().dump(), R"({"mode":"hold","trigger":"F8"})");
  EXPECT_EQ(hotkey::hotkey_config().binding(), (hotkey::HotkeyBinding{hotkey::HotkeyMode::Hold, "F8"}));
}

TEST_F(HotkeyCommands, PresetsListsTheNine) {
  auto presets = shell_->call("hotkey_presets").value();
  // Stops the test on a wrong size, because the indices 0 and 8 below would otherwise reach
  // outside the array.
  ASSERT_EQ(presets.size(), 9u);
  EXPECT_EQ(presets[0].dump(),
            R"({"label_key":"double_tap_right_ctrl","binding":{"mode":"double_tap","trigger":"RightControl"}})");
  EXPECT_EQ(presets[8].dump(), R"({"label_key":"toggle_f9","binding":{"mode":"toggle","trigger":"F9"}})");
}

TEST(HotkeyCommandsWithoutSettings, NameTheMissingService) {
  // No setup hook is passed, so the shell has a runtime but no settings store, and the command
  // answers with an error.
  RunningShell shell(hotkey_commands_standard());
  EXPECT_EQ(shell.call("hotkey_get_current"),
            error_json("state not managed for field `settings` on command `hotkey_get_current`. Register the service "
                       "with the application's shared state before this command is used"));
  // Presets need no service.
  EXPECT_EQ(shell.call("hotkey_presets").value().size(), 9u);
}

}  // namespace
}  // namespace nuvek::ipc
