#include "ipc/commands/commands.hpp"

// Settings getters and setters: auto submit, clipboard restore, paste method, filler clean-up, fuzzy dictionary and threshold, trailing space, creator mode and signature, audio device, theme, language, translate settings, voice-activity gate, overlay position. Duck audio and the sound settings are bound in sound.cpp.
namespace nuvek::ipc {

void bind_settings_commands(CommandTable&) {}

}  // namespace nuvek::ipc
