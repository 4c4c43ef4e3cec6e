#include "runtime/runtime.hpp"
#include "runtime/guard.hpp"

#include "log/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace nuvek::runtime {

struct TaskHandle::State {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  detail::WaitList<bool> joiners;

  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
};

void TaskHandle::abort() const {
  if (!st_) return;
  // The signal belongs to the task's strand: emit it there, never concurrently with the task.
  asio::dispatch(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::all); });
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  return st_->finished;
}

namespace {
asio::awaitable<bool> async_join(std::shared_ptr<TaskHandle::State> st) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code, bool)>(
      [st](auto handler) {
        std::unique_lock lock(st->mutex);
        if (st->finished) {
          lock.unlock();
          detail::complete_later(std::move(handler), detail::error_code(), true);
          return;
        }
        st->joiners.park(st, &TaskHandle::State::joiners, std::move(handler));
      },
      asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> TaskHandle::join() const {
  if (st_) co_await async_join(st_);
}

void TaskHandle::blocking_join() const {
  if (!st_) return;
  std::unique_lock lock(st_->mutex);
  st_->cv.wait(lock, [&] { return st_->finished; });
}

TaskHandle spawn(asio::any_io_executor executor, std::string name, asio::awaitable<void> task,
                 std::string_view target) {
  auto st = std::make_shared<TaskHandle::State>(asio::make_strand(std::move(executor)));
  auto done = [st, name = std::move(name), target = std::string(target)](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) log::error(target, "task {} failed: {}", name, e.what());
      } catch (const std::exception& e) {
        log::error(target, "task {} failed: {}", name, e.what());
      } catch (...) {
        log::error(target, "task {} failed", name);
      }
    }
    std::list<detail::WaitList<bool>::Entry> joiners;
    {
      std::lock_guard lock(st->mutex);
      st->finished = true;
      joiners = st->joiners.take_all();
    }
    st->cv.notify_all();
    for (auto& j : joiners) j.complete(detail::error_code(), true);
  };
  asio::co_spawn(st->strand, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
  return TaskHandle(st);
}

namespace {
// The live runtimes, so that a blocking store can ask whether its caller is one of their workers.
std::mutex& live_mutex() {
  static std::mutex m;
  return m;
}
std::vector<asio::thread_pool*>& live_worker_pools() {
  static std::vector<asio::thread_pool*> pools;
  return pools;
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : worker_count_(options.worker_threads ? options.worker_threads
                                           : std::max<size_t>(2, std::thread::hardware_concurrency())),
      workers_(worker_count_),
      blocking_(std::max<size_t>(1, options.blocking_threads)) {
  std::lock_guard lock(live_mutex());
  live_worker_pools().push_back(&workers_);
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(live_mutex());
  std::erase(live_worker_pools(), &workers_);
}

bool on_worker_thread() {
  std::lock_guard lock(live_mutex());
  return std::ranges::any_of(live_worker_pools(),
                             [](asio::thread_pool* pool) { return pool->get_executor().running_in_this_thread(); });
}

bool blocking_guard_enabled() {
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

void expect_blocking_allowed(std::string_view call) {
  if (!blocking_guard_enabled() || !on_worker_thread()) return;
  std::fprintf(stderr, "blocking call %.*s on a runtime worker thread: move it onto the blocking pool\n",
               static_cast<int>(call.size()), call.data());
  std::fflush(stderr);
  std::abort();
}

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

asio::awaitable<bool> with_timeout(Clock& clock, Duration limit, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeping = clock.sleep_for(limit);
  auto r = co_await (std::move(op) || std::move(sleeping));
  co_return r.index() == 0;
}

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace nuvek::runtime
