/*
 * Builds the command table by passing one empty table through the area binders in turn, then
 * returns it to the caller by value.
 */
#include "ipc/commands/commands.hpp"

namespace nuvek::ipc {

CommandTable standard_command_table() {
  CommandTable table;
  bind_greet_commands(table);
  bind_settings_commands(table);
  bind_engine_commands(table);
  bind_audio_commands(table);
  bind_hotkey_commands(table);
  bind_account_commands(table);
  bind_data_commands(table);
  bind_workflow_commands(table);
  bind_speech_commands(table);
  bind_updater_commands(table);
  return table;
}

}  // namespace nuvek::ipc
