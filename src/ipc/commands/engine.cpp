#include "ipc/commands/commands.hpp"

// engine_state, engine_start, engine_stop.
namespace nuvek::ipc {

void bind_engine_commands(CommandTable&) {}

}  // namespace nuvek::ipc
