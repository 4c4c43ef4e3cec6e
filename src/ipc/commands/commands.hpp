// The command bodies, one file per area. Each file binds its own rows of the command table; a row that no file
// binds answers like a name that is not a command.
#pragma once

#include "ipc/dispatch.hpp"

namespace nuvek::ipc {

void bind_greet_commands(CommandTable& table);
void bind_settings_commands(CommandTable& table);
void bind_engine_commands(CommandTable& table);
void bind_audio_commands(CommandTable& table);
void bind_hotkey_commands(CommandTable& table);
void bind_account_commands(CommandTable& table);
void bind_data_commands(CommandTable& table);
void bind_workflow_commands(CommandTable& table);
void bind_speech_commands(CommandTable& table);
void bind_updater_commands(CommandTable& table);

// The label of this build's milestone, as the greeting names it.
inline constexpr std::string_view kBuildMilestone = "native core";

}  // namespace nuvek::ipc
