#include "ipc/commands/commands.hpp"

#include "audio/devices.hpp"

namespace nuvek::ipc {

void bind_audio_commands(CommandTable& table) {
  table.bind_sync("audio_list_devices", [](CommandContext&) -> CommandResult {
    auto list = audio::audio_list_devices();
    if (!list) return fail(list.error());
    return Json(std::move(*list));
  });
}

}  // namespace nuvek::ipc
