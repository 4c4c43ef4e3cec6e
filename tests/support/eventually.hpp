// Waiting in tests for something another thread does, with a generous bound that is never asserted as a speed.
#pragma once

#include <chrono>
#include <thread>

namespace nuvek::test {

// The bound only decides how long a failing test takes: a sanitizer build on two busy cores can stall a thread
// for many seconds, so it is set far above any wait that passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nuvek::test
