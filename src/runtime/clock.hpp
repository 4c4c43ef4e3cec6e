// Time as the runtime's tasks see it. Components take a Clock so that tests can run their timings in virtual
// time (ManualClock) instead of waiting for real.
#pragma once

#include "runtime/wait_list_internal.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace nuvek::runtime {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Completes at `deadline`; a cancelled sleep throws operation_aborted like any cancelled operation.
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
  asio::awaitable<void> sleep_for(Duration d);

  // The real steady clock, shared.
  static std::shared_ptr<Clock> system();
  // The clock a caller was given (a test's virtual one), or the real one where it was given none.
  static const std::shared_ptr<Clock>& or_system(const std::shared_ptr<Clock>& given);
};

// Virtual time: stands still until a test advances it; sleepers whose deadline is reached then complete in
// deadline order (through their executors, so the test runs its io_context afterwards).
class ManualClock final : public Clock {
 public:
  static std::shared_ptr<ManualClock> create();
  Instant now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  void advance(Duration d);
  size_t sleepers() const;

  struct State;

 private:
  explicit ManualClock(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace nuvek::runtime
