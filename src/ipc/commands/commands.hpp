// The command bodies, one file per area. Each file binds its own rows of the command table; a row that no file
// binds answers like a name that is not a command. A body gathers its parameters first, in the command's
// parameter order, then acts; the gathering helpers refuse the request with the exact error text:
//
//   table.bind_sync("hotkey_set", [](CommandContext& c) -> CommandResult {
//     auto binding = c.arg<HotkeyBinding>("binding");        // read by its owner's declaration
//     auto settings = c.service<Settings>("settings");       // by type; the key names it in the error
//     ...
//     return Json(nullptr);                                  // or: return fail("store: ...");
//   });
//   table.bind_async("stats_fetch", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
//     auto stats = c.service<StatsApi>("stats");
//     auto period = c.arg<std::string>("period");
//     co_return ...;
//   });
#pragma once

#include "ipc/dispatch.hpp"

namespace nuvek::ipc {

void bind_greet_commands(CommandTable& table);
void bind_settings_commands(CommandTable& table);
void bind_engine_commands(CommandTable& table);
void bind_audio_commands(CommandTable& table);
// sound_settings_get/set and duck_audio_get/set (commands/sound.cpp).
void bind_sound_commands(CommandTable& table);
void bind_hotkey_commands(CommandTable& table);
void bind_account_commands(CommandTable& table);
void bind_data_commands(CommandTable& table);
void bind_workflow_commands(CommandTable& table);
void bind_speech_commands(CommandTable& table);
void bind_updater_commands(CommandTable& table);

// The label of this build's milestone, as the greeting names it.
inline constexpr std::string_view kBuildMilestone = "native core";

}  // namespace nuvek::ipc
