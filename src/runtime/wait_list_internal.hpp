// Shared machinery of the runtime's waitable primitives: type-erased waiting handlers that can be cancelled
// through their cancellation slot and are always completed through their own executor, never inline under a lock.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <cstdint>
#include <list>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>

namespace nuvek::runtime::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Runs `handler(args...)` on the handler's associated executor (the awaiting coroutine's, for awaitables).
template <class Handler, class... Args>
void complete_later(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

// A list of parked operations, guarded by the owner's mutex. Each parked handler can be cancelled through its
// cancellation slot; a cancelled handler completes with operation_aborted and the given default value.
template <class Value, class Extra = int>
class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Value)>;
  struct Entry {
    uint64_t id;
    Handler handler;
    asio::any_io_executor executor;  // the original handler's, kept because the erased one cannot post
    Extra extra;

    template <class... Args>
    void complete(Args... args) {
      asio::post(executor,
                 [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    }
  };

  // Parks `handler` in `owner->*self`; the owner's `mutex` guards the list and must be held by the caller.
  // A cancellation through the handler's slot completes it with operation_aborted and a value-initialised Value.
  template <class Owner, class ConcreteHandler>
  void park(const std::shared_ptr<Owner>& owner, WaitList Owner::*self, ConcreteHandler handler, Extra extra = {}) {
    uint64_t id = next_id_++;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
    entries_.push_back(Entry{id, Handler(std::move(handler)), std::move(ex), std::move(extra)});
    if (slot.is_connected()) {
      std::weak_ptr<Owner> weak = owner;
      slot.assign([weak, self, id](asio::cancellation_type) {
        auto strong = weak.lock();
        if (!strong) return;
        std::optional<Entry> taken;
        {
          std::lock_guard lock(strong->mutex);
          taken = ((*strong).*self).take(id);
        }
        if (taken) taken->complete(error_code(asio::error::operation_aborted), Value{});
      });
    }
  }

  std::optional<Entry> take(uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }

  template <class Pred>
  std::list<Entry> take_if(Pred pred) {
    std::list<Entry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (pred(*it)) out.splice(out.end(), entries_, it);
      it = next;
    }
    return out;
  }

  bool contains(uint64_t id) const {
    for (const auto& e : entries_)
      if (e.id == id) return true;
    return false;
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  std::list<Entry> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace nuvek::runtime::detail
