#include "app/background_internal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;

// The tasks on a private io_context in virtual time; the "blocking pool" is the same context, so every step is
// deterministic.
class BackgroundTasks : public testing::Test {
 protected:
  void TearDown() override {
    // The loops never end by themselves: cancel them so their frames (which hold the clock) are released.
    stop_.emit(asio::cancellation_type::all);
    settle();
  }

  template <class F>
  void start(F task) {
    asio::co_spawn(ctx_, std::move(task), asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr) {}));
    settle();
  }
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      ctx_.restart();
      ctx_.poll();
    }
  }

  asio::io_context ctx_;
  asio::cancellation_signal stop_;
  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
};

TEST_F(BackgroundTasks, TheActivationTicksAtOnceThenEverySecondWaitingForEachTick) {
  int ticks = 0;
  bool hold = true;
  // The first tick takes three seconds; the ticks that fell due meanwhile follow at once.
  Tick tick = [this, &ticks, &hold]() -> asio::awaitable<void> {
    ++ticks;
    if (hold) {
      hold = false;
      co_await clock_->sleep_for(3s);
    }
  };
  start(parakeet_startup_activation(tick, clock_));
  EXPECT_EQ(ticks, 1);
  advance(2999ms);
  EXPECT_EQ(ticks, 1) << "the next tick waits for the running one";
  advance(1ms);
  EXPECT_EQ(ticks, 4) << "the ticks due at 1, 2 and 3 s";
  advance(999ms);
  EXPECT_EQ(ticks, 4);
  advance(1ms);
  EXPECT_EQ(ticks, 5);
}

TEST_F(BackgroundTasks, IdleEvictionIsCheckedAtOnceAndEverySixtySeconds) {
  int checks = 0;
  start(cache_idle_eviction_loop([&checks] { ++checks; }, clock_));
  EXPECT_EQ(checks, 1);
  advance(59s);
  EXPECT_EQ(checks, 1);
  advance(1s);
  EXPECT_EQ(checks, 2);
  advance(15min);
  EXPECT_EQ(checks, 17);
}

TEST_F(BackgroundTasks, TheUpdateCheckRunsOnceTenSecondsAfterStart) {
  int checks = 0;
  Tick check = [&checks]() -> asio::awaitable<void> {
    ++checks;
    co_return;
  };
  start(startup_update_check(check, clock_));
  advance(9999ms);
  EXPECT_EQ(checks, 0);
  advance(1ms);
  EXPECT_EQ(checks, 1);
  advance(1h);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(clock_->sleepers(), 0u) << "the task has ended";
}

}  // namespace
}  // namespace nuvek::app
