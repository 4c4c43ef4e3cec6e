// Capture and playback share one PortAudio library, whose set-up calls must not run on two threads at once.
#include "platform/capture.hpp"
#include "platform/linux/audio/portaudio_lock_internal.hpp"
#include "platform/sound_player.hpp"
#include "platform/linux/audio/portaudio.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace nuvek::platform {
namespace {

using namespace std::chrono_literals;

TEST(PortAudioLock, CaptureAndPlaybackWaitForTheSameLock) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"capture lists its devices", [] { (void)make_portaudio_backend()->input_devices(); }},
      {"capture reads the default device", [] { (void)make_portaudio_backend()->default_input_device(); }},
      {"playback opens the default output", [] { (void)make_portaudio_player()->open_default_output(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test takes the shared lock before the call starts, so a call that goes through the same
    // lock has to queue behind it, and waiting() reaching 1 shows it parked there.
    PortAudioLock& lock = portaudio_lock();
    lock.lock();
    auto run = std::async(std::launch::async, c.call);
    const bool parked = test::eventually([&] { return lock.waiting() == 1; }, 60s);
    // A zero wait polls without blocking while the lock is still held. The results are checked
    // after unlock and get, because leaving here would destroy the future, whose destructor waits
    // for a call the held lock keeps blocked.
    const bool finished_while_held = run.wait_for(0s) == std::future_status::ready;
    lock.unlock();
    run.get();
    EXPECT_TRUE(parked);
    EXPECT_FALSE(finished_while_held);
  }
}

}  // namespace
}  // namespace nuvek::platform
