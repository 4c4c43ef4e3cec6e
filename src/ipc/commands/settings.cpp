#include "ipc/commands/commands.hpp"

// Settings getters and setters: auto submit, clipboard restore, paste method, filler clean-up, fuzzy dictionary and threshold, trailing space, creator mode and signature, audio device, theme, language, translate settings, duck audio, voice-activity gate, sound settings, overlay position.
namespace nuvek::ipc {

void bind_settings_commands(CommandTable&) {}

}  // namespace nuvek::ipc
