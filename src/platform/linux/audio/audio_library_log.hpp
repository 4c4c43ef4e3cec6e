// The sound libraries PortAudio loads (ALSA and, through ALSA's plug-ins and PortAudio's own host, JACK) print
// their complaints straight to standard error, between the program's own lines: every card that is not there,
// every JACK server that is not running. This sends them to the log instead, at debug level on a target of
// their own, and keeps a device listing from ever starting a JACK server.
#pragma once

#include <string_view>

namespace nuvek::platform {

inline constexpr std::string_view kAudioBackendLogTarget = "nuvek_core::audio::backend";

// Installs ALSA's error handler and JACK's error and info functions (JACK only when PortAudio brought it in),
// and sets JACK_NO_START_SERVER unless the environment has it. Only the first call acts. PortAudio's users call
// it before initialising; the program calls it once at start as well, while it has no other thread, because
// changing the environment is not safe while other threads read it.
void route_audio_library_messages();

}  // namespace nuvek::platform
