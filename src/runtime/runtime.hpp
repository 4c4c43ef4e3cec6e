// The shared asynchronous runtime: a pool of worker threads running coroutine tasks, a separate pool for blocking
// work (disk, devices, model loading), task handles that can be aborted and joined, and the channel, one-shot,
// watch and clock primitives the engine, hotkey and background tasks are built from.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <expected>
#include <exception>
#include <string>
#include <type_traits>
#include <variant>

namespace nuvek::runtime {

namespace asio = boost::asio;

// Set from any thread to ask a blocking call in flight to stop; the call looks at it where it can.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct RuntimeOptions {
  size_t worker_threads = 0;     // 0: the machine's hardware threads, at least 2
  size_t blocking_threads = 16;  // blocking calls that may wait on each other need room
};

// A spawned task. Dropping the handle leaves the task running (detached); abort() cancels the operation it
// is waiting on (which then throws operation_aborted inside the task) and every later one.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool is_finished() const;
  // Completes when the task has ended, however it ended.
  asio::awaitable<void> join() const;
  void blocking_join() const;

  struct State;
  explicit TaskHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// Starts `task` on its own strand of `executor`. An exception escaping the task (other than cancellation) is
// logged at error level on `target` with the task's `name`.
TaskHandle spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> task,
                 std::string_view target = "nuvek_core::runtime");

// The same for a callable returning the task: the callable (with its captures) lives as long as the task.
// Prefer it to passing `[&] () -> awaitable<void> {...}()`, whose closure dies before the task runs.
template <class F>
requires std::is_invocable_r_v<asio::awaitable<void>, F> TaskHandle
spawn(asio::any_io_executor executor, std::string name, F f, std::string_view target = "nuvek_core::runtime") {
  return spawn(
      std::move(executor), std::move(name), [](F fn) -> asio::awaitable<void> { co_await fn(); }(std::move(f)), target);
}

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  size_t worker_threads() const { return worker_count_; }

  template <class Task>
  TaskHandle spawn(std::string name, Task task) {
    return runtime::spawn(executor(), std::move(name), std::move(task));
  }

  // Runs a task to completion from a thread outside the runtime and returns its result.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(executor()), std::move(task), asio::use_future).get();
  }
  // The callable form keeps the callable (and its captures) alive while the task runs.
  template <class F>
  requires std::is_invocable_v<F>
  auto block_on(F f) { return asio::co_spawn(asio::make_strand(executor()), std::move(f), asio::use_future).get(); }

  // Stops both pools and joins their threads; tasks still waiting are destroyed.
  void shutdown();

 private:
  size_t worker_count_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::atomic<bool> stopped_{false};
};

namespace detail {
// Runs `f` on the pool's thread and keeps what it gave (an empty value for a void `f`) or what it threw.
template <class F, class Stored>
void run_keeping(F& f, std::exception_ptr& error, std::optional<Stored>& value) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      value.emplace();
    } else {
      value.emplace(f());
    }
  } catch (...) {
    error = std::current_exception();
  }
}

template <class F, class Stored>
asio::awaitable<std::optional<Stored>> async_run_blocking(asio::any_io_executor ex, F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
      [ex](auto handler, F fn) {
        asio::post(ex, [h = std::move(handler), fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          std::optional<Stored> value;
          run_keeping(fn, error, value);
          complete_later(std::move(h), error, std::move(value));
        });
      },
      asio::use_awaitable, std::move(f));
}

// The state a cancellable call shares between its thread on the pool and the awaiting operation: whichever comes
// first (the result or a cancellation) completes the handler; the other finds it gone.
template <class Stored>
struct CancellableCall {
  using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<Stored>)>;
  std::mutex mutex;
  std::optional<Handler> handler;
  asio::any_io_executor executor;  // the original handler's, kept because the erased one cannot post

  // The executor leaves with the handler: the call stays alive on the pool after a cancellation, or for a moment
  // after its result went, and must not then hold a strand of the awaiting runtime, which that runtime's end frees.
  void finish(std::exception_ptr error, std::optional<Stored> value) {
    std::optional<Handler> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex);
      h.swap(handler);
      ex = std::exchange(executor, asio::any_io_executor());
    }
    if (h) {
      asio::post(ex, [h = std::move(*h), error, value = std::move(value)]() mutable {
        std::move(h)(error, std::move(value));
      });
    }
  }
};

template <class F, class Stored>
asio::awaitable<std::optional<Stored>> async_run_cancellable(asio::any_io_executor ex, CancelFlag cancel, F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Stored>)>(
      [ex, cancel](auto handler, F fn) {
        auto call = std::make_shared<CancellableCall<Stored>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        call->executor = asio::get_associated_executor(handler, asio::system_executor());
        call->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          std::weak_ptr<CancellableCall<Stored>> weak = call;
          slot.assign([weak, cancel](asio::cancellation_type) {
            if (auto strong = weak.lock()) {
              if (cancel) cancel->store(true);
              strong->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                             std::nullopt);
            }
          });
        }
        asio::post(ex, [call, fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          std::optional<Stored> value;
          run_keeping(fn, error, value);
          call->finish(error, std::move(value));
        });
      },
      asio::use_awaitable, std::move(f));
}
}  // namespace detail

// The hop to the blocking pool that every area takes for a call that can block (SQLite, the keyring, an fsync, a
// D-Bus round trip, model files): runs `f` on `blocking` and resumes the awaiting task on its own executor with
// f's result, or rethrows what `f` threw. Without a pool (an empty executor: a test, or a run without a runtime)
// `f` runs inline in the awaiting task. The hop keeps only the pool's executor, never a runtime: the runtime holds
// a task while it waits, so a task holding the runtime in turn would never be released.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking(asio::any_io_executor blocking, F f) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  if (!blocking) {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  }
  auto running = detail::async_run_blocking<F, Stored>(std::move(blocking), std::move(f));
  auto result = co_await std::move(running);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same for a call that can be stopped while it runs (a transfer that watches `cancel` between chunks):
// cancelling the awaiting operation sets `cancel` and resumes the task at once with operation_aborted, without
// waiting for `f`, which ends on the pool on its own and whose result is dropped. `f` must therefore own what it
// uses. Without a pool `f` runs inline and is not cancellable.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking(asio::any_io_executor blocking, CancelFlag cancel, F f) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  if (!blocking) {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  }
  auto running = detail::async_run_cancellable<F, Stored>(std::move(blocking), std::move(cancel), std::move(f));
  auto result = co_await std::move(running);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same on a runtime's blocking pool; without a runtime `f` runs inline. Not a coroutine: only the pool's
// executor is kept while the call waits.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking(const std::shared_ptr<Runtime>& runtime, F f) {
  return on_blocking(runtime ? runtime->blocking_executor() : asio::any_io_executor(), std::move(f));
}

// The text of what an operation threw ("unknown failure" for something that is not a standard exception).
std::string failure_text(const std::exception_ptr& e);

// `f` made into a call that does not throw: its result, or the text of what it threw, for a hop whose caller
// reports a failed task rather than unwinding: `co_await on_blocking(pool, catch_failure(job))`. Cancellation
// (operation_aborted) still unwinds.
template <class F>
auto catch_failure(F f) {
  return [f = std::move(f)]() mutable -> std::expected<std::invoke_result_t<F&>, std::string> {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        return {};
      } else {
        return f();
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(failure_text(std::current_exception()));
    }
  };
}

// `op`, or nothing when `limit` passes first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeping = clock.sleep_for(limit);
  auto r = co_await (std::move(op) || std::move(sleeping));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
// For operations without a result: true when `op` finished in time.
asio::awaitable<bool> with_timeout(Clock& clock, Duration limit, asio::awaitable<void> op);

}  // namespace nuvek::runtime
