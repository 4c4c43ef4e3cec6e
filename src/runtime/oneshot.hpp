// A one-shot reply: one value from one sender to one receiver. A sender destroyed without sending makes the
// receiver read "dropped" (nothing); a send to a receiver that is gone reports false.
#pragma once

#include "runtime/wait_list_internal.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <optional>

namespace nuvek::runtime {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  WaitList<std::optional<T>> waiting;
};
}  // namespace detail

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ReplySender() { finish(std::nullopt); }

  // False when the receiver is gone (the value is then dropped) or a value was sent already.
  bool send(T value) {
    if (!st_) return false;
    return finish(std::optional<T>(std::move(value)));
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
  explicit ReplySender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  bool finish(std::optional<T> v) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::optional<typename detail::WaitList<std::optional<T>>::Entry> w;
    bool delivered = false;
    {
      std::lock_guard lock(st->mutex);
      if (st->sender_done) return false;
      st->sender_done = true;
      delivered = v.has_value() && !st->receiver_gone;
      w = st->waiting.pop_front();
      if (w) {
        // handed straight to the parked receiver
      } else if (delivered) {
        st->value = std::move(v);
      }
    }
    st->cv.notify_all();
    if (w) w->complete(detail::error_code(), std::move(v));
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->receiver_gone = true;
  }

  // The value, or nothing when the sender was dropped without sending. Cancellable (operation_aborted).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          std::unique_lock lock(st->mutex);
          if (st->sender_done) {
            std::optional<T> v = std::move(st->value);
            st->value.reset();
            lock.unlock();
            detail::complete_later(std::move(handler), detail::error_code(), std::move(v));
            return;
          }
          st->waiting.park(st, &detail::OneshotState<T>::waiting, std::move(handler));
        },
        token);
  }
  asio::awaitable<std::optional<T>> wait() { co_return co_await async_wait(asio::use_awaitable); }

  // Waits on the calling thread (for callers outside the runtime).
  std::optional<T> blocking_wait() {
    std::unique_lock lock(st_->mutex);
    st_->cv.wait(lock, [&] { return st_->sender_done; });
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

  // Nothing yet, or the sender finished: `ready` tells which.
  std::optional<T> try_take(bool* ready = nullptr) {
    std::lock_guard lock(st_->mutex);
    if (ready) *ready = st_->sender_done;
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> oneshot();
  explicit ReplyReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {ReplySender<T>(st), ReplyReceiver<T>(st)};
}

}  // namespace nuvek::runtime
