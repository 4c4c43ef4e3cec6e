// The guard that keeps blocking calls off the runtime's workers: it knows a worker from the blocking pool and
// from any other thread, and in this (debug, sanitizer) build it stops the process, naming the call.
#include "runtime/guard.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nuvek::runtime {
namespace {

TEST(BlockingGuard, KnowsTheWorkersFromEveryOtherThread) {
  Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  EXPECT_FALSE(on_worker_thread());
  bool other = true;
  std::thread([&] { other = on_worker_thread(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(rt.block_on([]() -> asio::awaitable<bool> { co_return on_worker_thread(); }));
  auto ask = [] { return on_worker_thread(); };
  EXPECT_FALSE(rt.block_on([&rt, ask]() -> asio::awaitable<bool> {
    auto asking = on_blocking(rt.blocking_executor(), ask);
    co_return co_await std::move(asking);
  }));
  // Off the workers the guard lets the call through.
  auto call = [] { expect_blocking_allowed("a call on the blocking pool"); };
  rt.block_on([&rt, call]() -> asio::awaitable<void> {
    auto calling = on_blocking(rt.blocking_executor(), call);
    co_await std::move(calling);
  });
  expect_blocking_allowed("a call on the test's thread");
}

TEST(BlockingGuardDeathTest, ABlockingCallOnAWorkerStopsTheProcessNamingTheCall) {
  ASSERT_TRUE(blocking_guard_enabled()) << "the suite runs with the guard on";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto on_a_worker = [] {
    Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    rt.block_on([]() -> asio::awaitable<void> {
      expect_blocking_allowed("KeyStore::read");
      co_return;
    });
  };
  EXPECT_DEATH(on_a_worker(), "blocking call KeyStore::read on a runtime worker thread");
}

}  // namespace
}  // namespace nuvek::runtime
