#include "ipc/commands/commands.hpp"

// hotkey_get_current, hotkey_set, hotkey_presets.
namespace nuvek::ipc {

void bind_hotkey_commands(CommandTable&) {}

}  // namespace nuvek::ipc
