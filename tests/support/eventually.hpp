// Waiting in tests for something another thread does, with a generous bound that is never asserted as a speed.
#pragma once

#include <chrono>
#include <thread>

namespace nuvek::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace nuvek::test
