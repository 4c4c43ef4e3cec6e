/*
 * Exercises channels, one-shot replies, watched values, a hand-driven clock, and the runtime's
 * tasks and blocking calls. Many tests drive a private io_context on their own thread: a coroutine
 * is spawned, poll() runs it until it has to wait, the test acts on the other side, and a second
 * poll() lets it go on. restart() comes before that because a context that has run out of work
 * stays stopped and would run nothing. The Runtime tests use real threads instead and meet them
 * through futures, atomics and joins.
 */
#include "runtime/runtime.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace nuvek::runtime {
namespace {

using namespace std::chrono_literals;

using nuvek::test::eventually;

// Runs a coroutine on a private io_context until it finishes.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.restart();
  ctx.run();
  // Gives the coroutine's value or rethrows what it threw, so a failure inside it reaches the
  // test.
  return fut.get();
}
// The callable form: co_spawn keeps the closure alive for the coroutine's whole run.
template <class F>
requires std::is_invocable_v<F>
auto run(asio::io_context& ctx, F f) {
  auto fut = asio::co_spawn(ctx, std::move(f), asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

TEST(Channel, FullBufferRefusesTrySendAndParksAsyncSendUntilRead) {
  asio::io_context ctx;
  auto [tx, rx] = channel<int>(2);
  // try_send returns an optional error, so false means the value was taken. send and blocking_send
  // work the other way round and give true on success.
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), TrySendError::Full);

  std::optional<bool> sent;
  // The coroutine sends through its own copy of the sender, and `sent` stays empty until that send
  // is over.
  asio::co_spawn(
      ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(3); }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(sent.has_value()) << "a send into a full channel must wait";

  // Reading 1 frees a place, and the next poll lets the waiting send put 3 behind 2, so the order
  // of sending is kept.
  EXPECT_EQ(rx.try_recv(), 1);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(sent, true);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  // A sender is still alive here, so nothing means "empty now" and not "closed".
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, DroppedReceiverFailsEverySendIncludingParkedOnes) {
  asio::io_context ctx;
  auto pair = channel<int>(1);
  auto tx = pair.first;
  // Held in an optional so that reset() can destroy the receiver at a chosen moment.
  std::optional<Receiver<int>> rx(std::move(pair.second));
  ASSERT_FALSE(tx.try_send(1));
  std::optional<bool> parked;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { parked = co_await tx.send(2); }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(parked.has_value());

  rx.reset();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(parked, false);
  // The only place was taken by 1 when the receiver went, yet the refusal is Closed and not Full:
  // waiting for room would be pointless.
  EXPECT_EQ(tx.try_send(3), TrySendError::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.blocking_send(4));
}

TEST(Channel, ReceiverDrainsBufferAfterLastSenderIsGoneThenReadsClosed) {
  asio::io_context ctx;
  auto pair = channel<std::string>(4);
  auto rx = std::move(pair.second);
  {
    // Moved out of the pair, so both senders die at the end of this block. One left in the pair
    // would keep the channel open, and the reading loop below would never see its end.
    auto tx = std::move(pair.first);
    auto tx2 = tx;  // a copy keeps it open until both are gone
    ASSERT_FALSE(tx.try_send("a"));
    ASSERT_FALSE(tx2.try_send("b"));
  }
  auto got = run(ctx, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, ParkedReceiverWakesWithClosedWhenLastSenderDrops) {
  asio::io_context ctx;
  auto pair = channel<int>(1);
  std::optional<Sender<int>> tx(std::move(pair.first));
  bool woke = false;
  // Starts with a value, so that an empty result can only come from the receive.
  std::optional<int> value = 42;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        value = co_await pair.second.recv();
        woke = true;
      },
      asio::detached);
  ctx.poll();
  EXPECT_FALSE(woke);
  tx.reset();
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(value, std::nullopt);
}

TEST(Channel, ClosedByReceiverStillDeliversBufferedValues) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_FALSE(tx.try_send(1));
  rx.close();
  EXPECT_EQ(tx.try_send(2), TrySendError::Closed);
  EXPECT_EQ(rx.try_recv(), 1);
  // The sender is still alive, but after close() and with the buffer drained this returns at once
  // instead of blocking.
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(Channel, CancelledReceiveLosesNoValue) {
  asio::io_context ctx;
  auto clock = ManualClock::create();
  auto [tx, rx] = channel<int>(4);
  // The outer layer is set once the coroutine is done, the middle one is empty on a timeout, and
  // the inner one is empty when the channel is closed.
  std::optional<std::optional<std::optional<int>>> first;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The awaitable is named first and then awaited, one of the shapes that
        // tests/scripts/coawait/allowed.cpp lists as handled right by g++ 12.
        auto receiving = with_timeout(*clock, 100ms, rx.recv());
        first = co_await std::move(receiving);
      },
      asio::detached);
  ctx.poll();
  // Advancing exactly to the deadline is enough to fire it.
  clock->advance(100ms);
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value()) << "the receive timed out";

  ASSERT_FALSE(tx.try_send(7));
  EXPECT_EQ(rx.try_recv(), 7) << "the cancelled receive must not have taken the value";
}

TEST(Channel, ManyProducersAcrossThreadsDeliverEveryValueOnce) {
  auto [tx, rx] = channel<int>(8);
  constexpr int kThreads = 6, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, tx = tx]() mutable {
      // Each thread has its own range, 0 to 1999 for the first and 10000 to 11999 for the last, so
      // a value seen twice can only be a double delivery.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send(t * kEach + i));
    });
  }
  { auto drop = std::move(tx); }
  // The test's own sender has just been dropped, so the channel closes when the last producer
  // ends; otherwise the loop would wait for ever.
  std::set<int> seen;
  while (auto v = rx.blocking_recv()) EXPECT_TRUE(seen.insert(*v).second);
  // Joined only after the channel is drained: the buffer holds 8 values, and producers blocked on
  // a full one would never end without a reader.
  for (auto& p : producers) p.join();
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

TEST(Channel, AsyncProducersOnThePoolAndBlockingConsumer) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = channel<int>(3);
  for (int t = 0; t < 4; ++t) {
    rt.spawn("producer", [](Sender<int> tx, int t) -> asio::awaitable<void> {  // parameters live in the frame
      for (int i = 0; i < 500; ++i) co_await tx.send(t * 500 + i);
    }(tx, t));
  }
  { auto drop = std::move(tx); }
  long sum = 0;
  int count = 0;
  while (auto v = rx.blocking_recv()) sum += *v, ++count;
  EXPECT_EQ(count, 2000);
  // The producers send 0 to 1999 between them, which adds up to 1999000.
  EXPECT_EQ(sum, 1999L * 2000 / 2);
}

TEST(Oneshot, DeliversValueOrReportsDroppedSenderOrGoneReceiver) {
  asio::io_context ctx;
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("ok"));
    EXPECT_FALSE(tx.send("again")) << "a reply is sent at most once";
    EXPECT_EQ(run(ctx, rx.wait()), "ok");
  }
  {
    auto pair = oneshot<int>();
    auto rx = std::move(pair.second);
    // The outer layer tells whether the wait is over, the inner one whether a value came.
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { got = co_await rx.wait(); }, asio::detached);
    // run() above left this context out of work and therefore stopped, so even the first poll
    // needs a restart.
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(got.has_value());
    { auto drop = std::move(pair.first); }
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt) << "a dropped sender reads as nothing";
  }
  {
    auto pair = oneshot<int>();
    { auto drop = std::move(pair.second); }
    EXPECT_TRUE(pair.first.is_closed());
    EXPECT_FALSE(pair.first.send(1));
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      tx.send(9);
    });
    EXPECT_EQ(rx.blocking_wait(), 9);
    t.join();
  }
}

TEST(Watch, EveryReaderSeesTheLatestValueOnly) {
  asio::io_context ctx;
  WatchSender<int> tx(0);
  std::vector<WatchReceiver<int>> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(tx.subscribe());
  // -1 marks a reader that was never woken.
  std::vector<int> woke(readers.size(), -1);
  for (size_t i = 0; i < readers.size(); ++i) {
    // The index is captured by value because the loop moves on before the coroutine runs.
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          if (co_await readers[i].changed()) woke[i] = readers[i].borrow();
        },
        asio::detached);
  }
  ctx.poll();
  tx.send(1);
  // Both sends happen before a reader gets to run, so each wakes to 2 and the 1 is never seen.
  tx.send(2);
  ctx.restart();
  ctx.poll();
  for (int v : woke) EXPECT_EQ(v, 2);

  auto late = tx.subscribe();
  // A new subscriber counts the current value as seen; only a later send is a change for it.
  EXPECT_FALSE(late.has_changed());
  tx.send(3);
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_mark(), 3);
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, WriterGoneEndsWaitsAndBlockingWaitTimesOut) {
  asio::io_context ctx;
  auto tx = std::make_unique<WatchSender<std::string>>("idle");
  auto rx = tx->subscribe();
  EXPECT_FALSE(rx.wait_changed_for(5ms));
  std::optional<bool> result;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { result = co_await rx.changed(); }, asio::detached);
  ctx.poll();
  EXPECT_FALSE(result.has_value());
  tx.reset();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(result, false);
}

TEST(Watch, BlockingReaderOnAnotherThreadSeesChange) {
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  // The subscription is made before the thread starts, so the send counts as a change however the
  // threads are scheduled.
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    tx.send(5);
  });
  EXPECT_TRUE(rx.wait_changed_for(5s));
  EXPECT_EQ(rx.borrow(), 5);
  t.join();
}

TEST(ManualClock, SleepersWakeInDeadlineOrderOnlyWhenTimeIsAdvanced) {
  asio::io_context ctx;
  auto clock = ManualClock::create();
  std::vector<int> order;
  // Started out of order, so the result must follow the deadlines and not the order of spawning.
  for (int ms : {300, 100, 200}) {
    asio::co_spawn(
        ctx,
        [&, ms]() -> asio::awaitable<void> {
          co_await clock->sleep_for(std::chrono::milliseconds(ms));
          order.push_back(ms);
        },
        asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(clock->sleepers(), 3u);
  // One millisecond short of the second deadline, so only the 100 ms sleeper may wake.
  clock->advance(199ms);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(order, std::vector<int>{100});
  // One jump passes both remaining deadlines, and they must still wake as 200, then 300.
  clock->advance(1s);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, TimeoutLosesToAnOperationThatFinishesFirst) {
  asio::io_context ctx;
  auto clock = ManualClock::create();
  auto [tx, rx] = oneshot<int>();
  std::optional<std::optional<std::optional<int>>> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto waiting = with_timeout(*clock, 1s, rx.wait());
        got = co_await std::move(waiting);
      },
      asio::detached);
  ctx.poll();
  tx.send(4);
  ctx.restart();
  ctx.poll();
  // Both outer layers must be set: the coroutine finished, and it did so without a timeout. The
  // clock was never advanced.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 4);
  EXPECT_EQ(clock->sleepers(), 0u) << "the losing sleep must be cancelled, not left parked";
}

TEST(Runtime, ABlockingHopReturnsResultsAndExceptionsOnTheCallersSide) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto main_id = std::this_thread::get_id();
  auto v = rt.block_on([&]() -> asio::awaitable<int> {
    auto which = [] { return std::this_thread::get_id(); };
    auto asking = on_blocking(rt.blocking_executor(), std::move(which));
    auto pool_id = co_await std::move(asking);
    EXPECT_NE(pool_id, main_id);
    auto answer = [] { return 6 * 7; };
    auto answering = on_blocking(rt.blocking_executor(), std::move(answer));
    co_return co_await std::move(answering);
  });
  EXPECT_EQ(v, 42);
  // The exception crosses from the pool to the awaiting side, and block_on rethrows it here.
  EXPECT_THROW(rt.block_on(on_blocking(rt.blocking_executor(), []() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
  rt.block_on(on_blocking(rt.blocking_executor(), [] {}));
}

// A call that watches its flag (a transfer) is let go at once when the awaiting task is cancelled: the task
// resumes with operation_aborted while the call still runs, the flag tells the call to stop, and the call then
// ends on the pool on its own.
TEST(Runtime, ACancelledBlockingCallResumesTheTaskAtOnceAndTellsTheCallToStop) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  // Shared with the call, which goes on running after the task that started it has ended.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started_p, gate_p;
  auto started = started_p.get_future();
  std::shared_future<void> gate = gate_p.get_future().share();
  std::atomic<bool> call_ended{false}, aborted{false}, resumed_with_value{false};
  auto handle = rt.spawn("transfer", [&]() -> asio::awaitable<void> {
    auto call = [&started_p, gate, &call_ended] {
      started_p.set_value();
      gate.wait();  // held by the test until the task is seen to have ended
      call_ended = true;
      return 1;
    };
    auto op = on_blocking(rt.blocking_executor(), cancel, std::move(call));
    try {
      (void)co_await std::move(op);
      resumed_with_value = true;
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  });
  // Waits until the call is really running, so the abort meets a call in progress and not one
  // still queued.
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(cancel->load());
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); })) << "the task waited for the call";
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(resumed_with_value);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(call_ended);
  // The call writes call_ended through a reference, so it is released and seen to end before the
  // test's locals go away.
  gate_p.set_value();
  EXPECT_TRUE(eventually([&] { return call_ended.load(); }));
}

TEST(Runtime, ACancellableBlockingCallLeftAloneGivesItsResult) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto v = rt.block_on([&]() -> asio::awaitable<int> {
    auto op = on_blocking(rt.blocking_executor(), cancel, [] { return 6 * 7; });
    co_return co_await std::move(op);
  });
  EXPECT_EQ(v, 42);
  // The flag is raised by a cancellation only, not by a normal end, which is why it can be passed
  // again below.
  EXPECT_FALSE(cancel->load());
  auto failing = on_blocking(rt.blocking_executor(), cancel, []() -> int { throw std::runtime_error("disk"); });
  EXPECT_THROW(rt.block_on(std::move(failing)), std::runtime_error);
}

// What a job throws becomes the text of its failed result, the way a task reports a failed job.
TEST(Runtime, CatchFailureTurnsWhatAJobThrowsIntoItsErrorText) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  // Sends a job through catch_failure on the blocking pool and hands back the expected it
  // produces.
  auto hop = [&rt](auto job) {
    return rt.block_on(on_blocking(rt.blocking_executor(), catch_failure(std::move(job))));
  };
  EXPECT_EQ(hop([] { return 42; }), (std::expected<int, std::string>(42)));
  EXPECT_EQ(hop([]() -> int { throw std::runtime_error("disk full"); }),
            (std::expected<int, std::string>(std::unexpected("disk full"))));
  // A thrown value that is no std::exception has no text of its own, so a fixed one stands in.
  EXPECT_EQ(hop([]() -> int { throw 7; }), (std::expected<int, std::string>(std::unexpected("unknown failure"))));
  // Cancellation is not a failure of the job: it still unwinds.
  EXPECT_THROW(hop([]() -> int { throw boost::system::system_error(asio::error::operation_aborted); }),
               boost::system::system_error);
}

TEST(Runtime, AbortCancelsAWaitingTaskAndJoinReturns) {
  Runtime rt({.worker_threads = 2});
  std::atomic<bool> reached_end{false}, cancelled{false};
  auto handle = rt.spawn("sleeper", [&]() -> asio::awaitable<void> {
    try {
      const auto clock = Clock::system();
      // An hour of real time, so within the test only the abort can end this sleep.
      co_await clock->sleep_for(1h);
      reached_end = true;
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
  });
  // Gives the task time to enter its sleep; `cancelled` is set only if the abort arrives inside
  // the try block.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // The flags below are read after the join, when the task can no longer change them.
  handle.blocking_join();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(reached_end);
  // Joining a task that has already ended returns too, here in the awaitable form.
  rt.block_on(handle.join());
}

TEST(Runtime, ShutdownIsIdempotentAndJoinsThreads) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
  rt->spawn("forever", []() -> asio::awaitable<void> {
    const auto clock = Clock::system();
    co_await clock->sleep_for(1h);
  });
  // A task is still asleep for an hour at this point, and shutdown must not wait that out. The
  // second call and the destruction after it must find nothing left to do.
  rt->shutdown();
  rt->shutdown();
  rt.reset();
}

}  // namespace
}  // namespace nuvek::runtime
