#include "app/background_internal.hpp"

namespace nuvek::app {
namespace {

// Deadlines advance by whole periods from the start, so ticks missed while a tick ran are delivered at once.
asio::awaitable<void> every(runtime::Clock& clock, runtime::Duration period, const Tick& tick) {
  auto deadline = clock.now();
  for (;;) {
    co_await clock.sleep_until(deadline);
    co_await tick();
    deadline += period;
  }
}

}  // namespace

asio::awaitable<void> parakeet_startup_activation(Tick activation_tick, std::shared_ptr<runtime::Clock> clock) {
  co_await every(*clock, kActivationPeriod, activation_tick);
}

asio::awaitable<void> cache_idle_eviction_loop(std::function<void()> evict_idle,
                                               std::shared_ptr<runtime::Clock> clock) {
  Tick tick = [evict_idle]() -> asio::awaitable<void> {
    evict_idle();
    co_return;
  };
  co_await every(*clock, kEvictionPeriod, tick);
}

asio::awaitable<void> startup_update_check(Tick check, std::shared_ptr<runtime::Clock> clock) {
  co_await clock->sleep_for(kUpdateCheckDelay);
  co_await check();
}

}  // namespace nuvek::app
