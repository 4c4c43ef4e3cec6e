#include "ipc/commands/commands.hpp"

// The dictionary, snippet and transcription commands.
namespace nuvek::ipc {

void bind_data_commands(CommandTable&) {}

}  // namespace nuvek::ipc
