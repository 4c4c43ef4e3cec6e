// PortAudio's devices behind the capture and playback interfaces.
#pragma once

#include "platform/capture.hpp"
#include "platform/sound_player.hpp"

#include <memory>

namespace nuvek::platform {

// PortAudio's devices (on Windows those of its WASAPI host). Initialisation happens on first use; when it
// fails, every operation reports that failure.
std::unique_ptr<CaptureBackend> make_portaudio_backend();

// PortAudio's default output device. PortAudio is initialised on first use and stays so until the process ends;
// safe to use from several threads at once, and sounds played from different threads overlap.
std::shared_ptr<SoundPlayer> make_portaudio_player();

}  // namespace nuvek::platform
