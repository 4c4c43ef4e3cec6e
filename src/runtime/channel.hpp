// A bounded multi-producer channel. Senders are copyable handles; when the last one is gone the receiver drains
// what is buffered and then reads "closed". When the receiver is gone (or closes), every send fails at once.
// Each operation has an asynchronous form (for coroutines on the runtime, cancellable) and a blocking form (for
// plain threads such as the hotkey hook).
#pragma once

#include "runtime/wait_list_internal.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>

namespace nuvek::runtime {

namespace asio = boost::asio;

enum class TrySendError { Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> buffer;
  size_t capacity = 1;
  size_t senders = 0;
  bool closed = false;  // the receiver closed it or is gone: sends fail
  WaitList<std::optional<T>> receivers;
  WaitList<bool, std::optional<T>> parked_senders;  // each with the value it waits to deliver

  // Caller holds the mutex. Moves one parked sender's value into the freed buffer slot.
  void refill_from_parked() {
    if (buffer.size() < capacity) {
      if (auto s = parked_senders.pop_front()) {
        buffer.push_back(std::move(*s->extra));
        s->complete(error_code(), true);
      }
    }
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Completes with true once the value is buffered or handed over, false when the channel is closed.
  template <class Token>
  auto async_send(T value, Token&& token) {
    return asio::async_initiate<Token, void(detail::error_code, bool)>(
        [st = st_](auto handler, T v) {
          std::unique_lock lock(st->mutex);
          if (st->closed) {
            lock.unlock();
            detail::complete_later(std::move(handler), detail::error_code(), false);
            return;
          }
          if (auto r = st->receivers.pop_front()) {
            lock.unlock();
            r->complete(detail::error_code(), std::optional<T>(std::move(v)));
            detail::complete_later(std::move(handler), detail::error_code(), true);
            return;
          }
          if (st->buffer.size() < st->capacity) {
            st->buffer.push_back(std::move(v));
            lock.unlock();
            st->cv.notify_all();
            detail::complete_later(std::move(handler), detail::error_code(), true);
            return;
          }
          st->parked_senders.park(st, &detail::ChannelState<T>::parked_senders, std::move(handler),
                                  std::optional<T>(std::move(v)));
        },
        token, std::move(value));
  }
  asio::awaitable<bool> send(T value) { co_return co_await async_send(std::move(value), asio::use_awaitable); }

  // Never waits: Full when the buffer is at capacity, Closed when nobody will read.
  std::optional<TrySendError> try_send(T value) {
    std::unique_lock lock(st_->mutex);
    if (st_->closed) return TrySendError::Closed;
    if (auto r = st_->receivers.pop_front()) {
      lock.unlock();
      r->complete(detail::error_code(), std::optional<T>(std::move(value)));
      return std::nullopt;
    }
    if (st_->buffer.size() >= st_->capacity) return TrySendError::Full;
    st_->buffer.push_back(std::move(value));
    lock.unlock();
    st_->cv.notify_all();
    return std::nullopt;
  }

  // Waits on the calling thread while the buffer is full. False when the channel is closed.
  bool blocking_send(T value) {
    std::unique_lock lock(st_->mutex);
    st_->cv.wait(lock, [&] { return st_->closed || st_->buffer.size() < st_->capacity || !st_->receivers.empty(); });
    if (st_->closed) return false;
    if (auto r = st_->receivers.pop_front()) {
      lock.unlock();
      r->complete(detail::error_code(), std::optional<T>(std::move(value)));
      return true;
    }
    st_->buffer.push_back(std::move(value));
    lock.unlock();
    st_->cv.notify_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    std::list<typename detail::WaitList<std::optional<T>>::Entry> waiting;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0) waiting = st_->receivers.take_all();
    }
    st_->cv.notify_all();
    // g++ 12 takes the moves of this empty optional (into the posted closure, then into the handler) for reads of
    // the variant it would hold, and warns where T is a variant; the optional is disengaged, nothing is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    for (auto& w : waiting) w.complete(detail::error_code(), std::optional<T>());
#pragma GCC diagnostic pop
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shut(true);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { shut(true); }

  // The next value; nothing once every sender is gone (or the channel was closed) and the buffer is drained.
  // Cancellation completes with operation_aborted and loses no value.
  template <class Token>
  auto async_recv(Token&& token) {
    return asio::async_initiate<Token, void(detail::error_code, std::optional<T>)>(
        [st = st_](auto handler) {
          std::unique_lock lock(st->mutex);
          if (!st->buffer.empty()) {
            std::optional<T> v(std::move(st->buffer.front()));
            st->buffer.pop_front();
            st->refill_from_parked();
            lock.unlock();
            st->cv.notify_all();
            detail::complete_later(std::move(handler), detail::error_code(), std::move(v));
            return;
          }
          if (auto s = st->parked_senders.pop_front()) {
            lock.unlock();
            s->complete(detail::error_code(), true);
            detail::complete_later(std::move(handler), detail::error_code(), std::move(s->extra));
            return;
          }
          if (st->senders == 0 || st->closed) {
            lock.unlock();
            detail::complete_later(std::move(handler), detail::error_code(), std::optional<T>());
            return;
          }
          st->receivers.park(st, &detail::ChannelState<T>::receivers, std::move(handler));
        },
        token);
  }
  asio::awaitable<std::optional<T>> recv() { co_return co_await async_recv(asio::use_awaitable); }

  std::optional<T> try_recv() {
    std::unique_lock lock(st_->mutex);
    return pop_locked(lock);
  }

  // Waits on the calling thread; nothing once the channel is closed and drained.
  std::optional<T> blocking_recv() {
    std::unique_lock lock(st_->mutex);
    st_->cv.wait(lock, [&] { return !st_->buffer.empty() || st_->senders == 0 || st_->closed; });
    return pop_locked(lock);
  }

  // Refuses further sends; what is buffered can still be read.
  void close() { shut(false); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (st_->buffer.empty()) {
      if (auto s = st_->parked_senders.pop_front()) {
        lock.unlock();
        s->complete(detail::error_code(), true);
        return std::move(s->extra);
      }
      return std::nullopt;
    }
    std::optional<T> v(std::move(st_->buffer.front()));
    st_->buffer.pop_front();
    st_->refill_from_parked();
    lock.unlock();
    st_->cv.notify_all();
    return v;
  }

  void shut(bool drop) {
    if (!st_) return;
    std::list<typename detail::WaitList<bool, std::optional<T>>::Entry> senders;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->closed = true;
      senders = st_->parked_senders.take_all();
      if (drop) dropped.swap(st_->buffer);
    }
    st_->cv.notify_all();
    for (auto& s : senders) s.complete(detail::error_code(), false);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most `capacity` (at least 1) values before senders wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  Sender<T> tx(st);
  Receiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<size_t>::max());
}

}  // namespace nuvek::runtime
