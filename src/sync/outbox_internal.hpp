// Sending a user's outbox to the service, shared by the two collections' clients; private to src/sync.
#pragma once

#include "sync/sync.hpp"

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nuvek::sync {

// A turn that coroutines wait for without holding a thread: one holder at a time, the others in arrival order.
class FlushTurn {
 public:
  class Held {
   public:
    explicit Held(FlushTurn* turn) : turn_(turn) {}
    Held(Held&& o) noexcept : turn_(std::exchange(o.turn_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (turn_) turn_->release();
    }

   private:
    FlushTurn* turn_;
  };

  asio::awaitable<Held> take() {
    std::optional<runtime::ReplyReceiver<bool>> wait;
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
      } else {
        auto [tx, rx] = runtime::oneshot<bool>();
        waiting_.push_back(std::move(tx));
        wait.emplace(std::move(rx));
      }
    }
    if (wait) co_await wait->wait();  // handed over by the holder's release
    co_return Held(this);
  }

 private:
  void release() {
    std::deque<runtime::ReplySender<bool>> gone;  // senders of waiters that left, dropped outside the lock
    std::lock_guard lock(mutex_);
    while (!waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next.send(true)) return;  // the turn passes straight to the next waiter
      gone.push_back(std::move(next));
    }
    held_ = false;
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<runtime::ReplySender<bool>> waiting_;
};

namespace detail {

// Shows the service's state of an entry again once its pending state is dropped: `remote`, the service's state as a
// pulled event last showed it, when known; otherwise the entry is gone when the service never held it, and left
// as it is when it may.
using RestoreEntry = SyncResult (*)(const db::Db& db, std::string_view user, std::string_view entry,
                                    const std::optional<std::string>& remote, db::OutboxHeld held);

// The collection a flush sends: the outbox's name for it, its events' path, its log target and how a dropped
// entry shows the service's state again.
struct OutboxQueue {
  std::string_view name;
  std::string_view path;
  std::string_view target;
  RestoreEntry restore = nullptr;
};

// Sends the user's queued events of `queue` (see `DictionarySync::flush`). The client is taken by value: the
// caller's copy may go away while a request is out. Once the flush has its turn (taken here unless the caller
// holds it) it speaks for `account` (a pull cycle's, read at the cycle's start) or, when none is given, for the
// session's account as it is then; nothing of `user`'s is sent unless that account is `user`.
asio::awaitable<SyncResult> flush_outbox(SyncClient client, OutboxQueue queue, std::string user, FlushAttempt attempt,
                                         std::optional<Account> account = std::nullopt, bool turn_held = false);

// The flush sent all it could and the service refused events sent on their own (a 4xx other than 401, 408 and
// 429, or a 5xx): what it took went through, so the pull cycle goes on.
bool refused_events(const SyncError& error);

}  // namespace detail
}  // namespace nuvek::sync
