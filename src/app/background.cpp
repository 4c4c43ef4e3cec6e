#include "app/background.hpp"

#include "log/log.hpp"

#include <exception>

namespace nuvek::app {
namespace {

constexpr std::string_view kTarget = "nuvek_core";

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// One tick of the activation; the caller waits for it before the next.
asio::awaitable<void> activation_tick(const StartupActivationDeps& deps, asio::any_io_executor blocking) {
  if (deps.active_profile_id()) co_return;
  auto saved = deps.saved_model_id();
  if (!saved || saved->empty() || !deps.known_profile(*saved)) co_return;

  std::optional<std::expected<bool, std::string>> outcome;
  std::exception_ptr failure;
  try {
    auto job = [activate = deps.activate_blocking, id = *saved] { return activate(id); };
    auto done = co_await runtime::detail::async_run_blocking<decltype(job), std::expected<bool, std::string>>(
        blocking, std::move(job));
    outcome = std::move(*done);
  } catch (const boost::system::system_error& e) {
    // The task itself being cancelled ends the loop, as the process is going away.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log::error(kTarget, "Parakeet startup activation task failed: {}", describe(failure));
  } else if (!*outcome) {
    log::error(kTarget, "Parakeet startup activation failed: {}", outcome->error());
  } else if (**outcome) {
    deps.models_changed();
  }
}

// Deadlines advance by whole periods from the start, so ticks missed while a tick ran are delivered at once.
template <class Tick>
asio::awaitable<void> every(runtime::Clock& clock, runtime::Duration period, Tick tick) {
  auto deadline = clock.now();
  for (;;) {
    co_await clock.sleep_until(deadline);
    co_await tick();
    deadline += period;
  }
}

}  // namespace

asio::awaitable<void> parakeet_startup_activation(StartupActivationDeps deps, asio::any_io_executor blocking,
                                                  std::shared_ptr<runtime::Clock> clock) {
  auto tick = [&deps, &blocking] { return activation_tick(deps, blocking); };
  co_await every(*clock, kActivationPeriod, tick);
}

asio::awaitable<void> cache_idle_eviction_loop(std::function<void()> evict_idle,
                                               std::shared_ptr<runtime::Clock> clock) {
  auto tick = [&evict_idle]() -> asio::awaitable<void> {
    evict_idle();
    co_return;
  };
  co_await every(*clock, kEvictionPeriod, tick);
}

asio::awaitable<void> startup_update_check(std::function<asio::awaitable<void>()> check,
                                           std::shared_ptr<runtime::Clock> clock) {
  co_await clock->sleep_for(kUpdateCheckDelay);
  co_await check();
}

}  // namespace nuvek::app
