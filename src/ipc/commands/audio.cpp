#include "ipc/commands/commands.hpp"

// audio_list_devices.
namespace nuvek::ipc {

void bind_audio_commands(CommandTable&) {}

}  // namespace nuvek::ipc
