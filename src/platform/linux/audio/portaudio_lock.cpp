#include "platform/linux/audio/portaudio_lock_internal.hpp"

namespace nuvek::platform {

PortAudioLock& portaudio_lock() {
  static auto* lock = new PortAudioLock();
  return *lock;
}

}  // namespace nuvek::platform
