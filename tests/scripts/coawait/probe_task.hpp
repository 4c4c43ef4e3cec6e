// The smallest coroutine machinery the probes need: a lazy task that is awaited, a step that suspends until the
// loop resumes it, and a loop. Nothing here holds a temporary of its own, so a fault under AddressSanitizer is
// the probe's.
#pragma once

#include <coroutine>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

namespace probe {

inline std::deque<std::coroutine_handle<>> ready;

// Suspends the awaiting coroutine until the loop comes to it; `cancelled` makes the resumption throw, the way a
// cancelled operation ends.
inline bool cancelled = false;
struct later {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { ready.push_back(h); }
  void await_resume() const {
    if (cancelled) throw std::runtime_error("cancelled");
  }
};

template <class T>
class task {
 public:
  struct promise_type {
    T value{};
    std::exception_ptr failure;
    std::coroutine_handle<> waiter;
    task get_return_object() { return task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct final_awaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto waiter = h.promise().waiter;
        return waiter ? waiter : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { failure = std::current_exception(); }
  };

  explicit task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  task(task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  task& operator=(task&&) = delete;
  ~task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiter) {
    handle_.promise().waiter = waiter;
    return handle_;
  }
  T await_resume() {
    if (handle_.promise().failure) std::rethrow_exception(handle_.promise().failure);
    return std::move(handle_.promise().value);
  }

  // Runs the task, or goes on with it, until nothing is ready or `steps` resumptions are done: to its end, or to a
  // suspension. The task keeps its frame either way; destroying a suspended one is how a cancelled coroutine ends.
  void drive(int steps = 1 << 20) {
    if (!started_) ready.push_back(handle_);
    started_ = true;
    while (!ready.empty() && steps-- > 0) {
      auto h = ready.front();
      ready.pop_front();
      h.resume();
    }
  }
  bool done() const { return handle_.done(); }
  T result() {
    if (handle_.promise().failure) std::rethrow_exception(handle_.promise().failure);
    return std::move(handle_.promise().value);
  }

 private:
  std::coroutine_handle<promise_type> handle_;
  bool started_ = false;
};

}  // namespace probe
