#include "ipc/commands/commands.hpp"

// The local speech model commands (speech_*).
namespace nuvek::ipc {

void bind_speech_commands(CommandTable&) {}

}  // namespace nuvek::ipc
