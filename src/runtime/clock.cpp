#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nuvek::runtime {

asio::awaitable<void> Clock::sleep_for(Duration d) { return sleep_until(now() + d); }

namespace {
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

const std::shared_ptr<Clock>& Clock::or_system(const std::shared_ptr<Clock>& given) {
  static const std::shared_ptr<Clock> real = system();
  return given ? given : real;
}

struct ManualClock::State {
  mutable std::mutex mutex;
  Instant now{std::chrono::hours(1)};
  detail::WaitList<bool, Instant> sleepers;
};

std::shared_ptr<ManualClock> ManualClock::create() {
  return std::shared_ptr<ManualClock>(new ManualClock(std::make_shared<State>()));
}

Instant ManualClock::now() const {
  std::lock_guard lock(st_->mutex);
  return st_->now;
}

namespace {
asio::awaitable<bool> async_manual_sleep(std::shared_ptr<ManualClock::State> st, Instant deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code, bool)>(
      [st, deadline](auto handler) {
        std::unique_lock lock(st->mutex);
        if (deadline <= st->now) {
          lock.unlock();
          detail::complete_later(std::move(handler), detail::error_code(), true);
          return;
        }
        st->sleepers.park(st, &ManualClock::State::sleepers, std::move(handler), deadline);
      },
      asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) { co_await async_manual_sleep(st_, deadline); }

void ManualClock::advance(Duration d) {
  std::list<detail::WaitList<bool, Instant>::Entry> due;
  {
    std::lock_guard lock(st_->mutex);
    st_->now += d;
    due = st_->sleepers.take_if([&](const auto& e) { return e.extra <= st_->now; });
  }
  due.sort([](const auto& a, const auto& b) { return a.extra < b.extra; });
  for (auto& e : due) e.complete(detail::error_code(), true);
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(st_->mutex);
  return st_->sleepers.size();
}

}  // namespace nuvek::runtime
