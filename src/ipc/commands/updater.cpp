#include "ipc/commands/commands.hpp"

// updater_check, updater_install, autostart_get, autostart_set.
namespace nuvek::ipc {

void bind_updater_commands(CommandTable&) {}

}  // namespace nuvek::ipc
