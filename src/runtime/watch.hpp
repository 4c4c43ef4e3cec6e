// A single-value watch cell: one writer publishes, any number of readers see the latest value and can wait for
// the next change. A reader that was not looking sees only the latest value, never a backlog.
#pragma once

#include "runtime/wait_list_internal.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <optional>

namespace nuvek::runtime {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mutex;
  std::condition_variable cv;
  T value;
  uint64_t version = 0;
  bool sender_gone = false;
  WaitList<bool> waiting;  // completes with true on a change, false when the writer is gone
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the current value; marks it seen.
  T borrow_and_mark() {
    std::lock_guard lock(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mutex);
    return st_->version != seen_;
  }

  // Waits until the value differs from the one last seen by this reader, then marks it seen. True on a change,
  // false once the writer is gone. Cancellable (operation_aborted).
  asio::awaitable<bool> changed() {
    bool ok = co_await async_changed(st_, seen_);
    if (ok) {
      std::lock_guard lock(st_->mutex);
      seen_ = st_->version;
    }
    co_return ok;
  }

  // The thread-blocking form, with a limit: true on a change, false on time-out or when the writer is gone.
  template <class Rep, class Period>
  bool wait_changed_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(st_->mutex);
    bool changed = st_->cv.wait_for(lock, limit, [&] { return st_->version != seen_ || st_->sender_gone; });
    if (!changed || st_->version == seen_) return false;
    seen_ = st_->version;
    return true;
  }

 private:
  static asio::awaitable<bool> async_changed(std::shared_ptr<detail::WatchState<T>> st, uint64_t seen) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(detail::error_code, bool)>(
        [st, seen](auto handler) {
          std::unique_lock lock(st->mutex);
          if (st->version != seen) {
            lock.unlock();
            detail::complete_later(std::move(handler), detail::error_code(), true);
            return;
          }
          if (st->sender_gone) {
            lock.unlock();
            detail::complete_later(std::move(handler), detail::error_code(), false);
            return;
          }
          st->waiting.park(st, &detail::WatchState<T>::waiting, std::move(handler));
        },
        asio::use_awaitable);
  }

  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, uint64_t seen) : st_(std::move(st)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> st_;
  uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>()) { st_->value = std::move(initial); }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!st_) return;
    std::list<typename detail::WaitList<bool>::Entry> waiting;
    {
      std::lock_guard lock(st_->mutex);
      st_->sender_gone = true;
      waiting = st_->waiting.take_all();
    }
    st_->cv.notify_all();
    for (auto& w : waiting) w.complete(detail::error_code(), false);
  }

  // Publishes a new value and wakes every waiting reader.
  void send(T value) {
    std::list<typename detail::WaitList<bool>::Entry> waiting;
    {
      std::lock_guard lock(st_->mutex);
      st_->value = std::move(value);
      ++st_->version;
      waiting = st_->waiting.take_all();
    }
    st_->cv.notify_all();
    for (auto& w : waiting) w.complete(detail::error_code(), true);
  }

  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }

  // A reader that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mutex);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

}  // namespace nuvek::runtime
