// PortAudio's set-up calls (initialise, device queries, open, start, stop, close) are not safe from several
// threads at once, and capture and playback share the one library in the process: both take this one lock.
// Writing to an output stream and the stream callbacks stay outside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace nuvek::platform {

class PortAudioLock {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    waiting_.fetch_add(1);
    mutex_.lock();
    waiting_.fetch_sub(1);
  }
  void unlock() { mutex_.unlock(); }
  // How many threads are blocked on the lock now: lets a caller see that another one is parked on it.
  size_t waiting() const { return waiting_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<size_t> waiting_{0};
};

// The process's one lock; never torn down (streams may still drain while the process exits).
PortAudioLock& portaudio_lock();

}  // namespace nuvek::platform
