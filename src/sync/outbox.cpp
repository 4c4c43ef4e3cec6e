// Sending a user's outbox: the queued events go in seq order, in batches; what the service refuses is narrowed
// down to the events it refuses, which wait aside while the others go on.
//
// How one flush walks the queue, oldest first:
// - Events never refused on their own go in batches of up to `kFlushBatchSize`. A batch the service refuses with
//   a 4xx other than 401, 408 and 429, or fails on with a 5xx, is halved, first half first, down to single
//   events, so that whatever the service takes goes through in seq order and only the event at fault is left. A
//   413 also halves the batches after it for the rest of the flush.
// - An event refused on its own waits aside: it keeps its place and its error, and the events behind it go on,
//   except the later events of the same entry, which wait behind it so that the service never gets an entry's
//   changes out of order. An event waiting aside is sent on its own from then on.
// - Queued events are whole states of their entry. When an entry has an event waiting aside and later events,
//   they become the latest of them (`db::fold_outbox_entry`), offered as the op the service needs in the same
//   flush: the user's fix of what the service refused goes now instead of waiting behind it, and a delete of an
//   entry the service never took sends nothing. This is done in the queue itself, not only in what is sent: the
//   earlier events are superseded (sending them later could only undo the user's change on the service), and a
//   queue that always holds what will be sent needs nothing remembered between flushes.
// - While this flush has taken nothing, only the first event waiting aside is tried; the others are passed over,
//   and tried, in a further walk of the queue, once the service has taken something in this flush. So every event
//   waiting aside is tried in every flush in which the service takes something.
// - A refusal counts towards `kMaxOutboxAttempts` only in a pull cycle's flush in which the service took other
//   events of the queue: while it takes nothing (an outage, a 403 of a proxy, a 404 during a deployment), however
//   long that lasts, nothing counts and nothing is dropped. The counting is done when the flush ends, once it is
//   known whether the service took anything.
// - When the service has refused `kAlikeRefusals` events on their own, all alike (one 4xx status, or 5xx), and
//   taken none, it refuses every event alike: the flush ends there and the queue stays whole.
// - Any other failure (408, 429, a redirect, a transport failure, 401, no session) ends the flush with the events
//   kept and the error recorded on the batch; 408 and 429 count like refusals.
#include "sync/outbox_internal.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace nuvek::sync::detail {
namespace {

constexpr uint16_t kTooLarge = 413;
// Events refused on their own alike, and nothing taken, after which a flush takes the service to refuse every
// event alike. Three, so that one or two events the service finds wrong at the head of the queue do not stop the
// events behind them; the flush costs the service a few requests a minute while it refuses everything.
constexpr int kAlikeRefusals = 3;
// Walks of the queue in one flush: the first, one that tries what was passed over or folded, and room for what
// commands queue meanwhile.
constexpr int kMaxWalks = 4;

// A 4xx about the events sent: they are refused however often they are sent as they are. 408 and 429 say
// "later", and 401 is about the session, not the events.
bool refuses_events(const api::ApiError& error) {
  if (error.kind() != api::ApiError::Kind::Status) return false;
  const uint16_t code = error.status_code();
  return code >= 400 && code < 500 && code != 401 && code != 408 && code != 429;
}

// A 5xx: the service failed on what it was sent, which may be one event of it or the service itself.
bool fails_on_events(const api::ApiError& error) {
  return error.kind() == api::ApiError::Kind::Status && error.status_code() >= 500;
}

// 408 and 429: the service asks to be sent the events later.
bool later(const api::ApiError& error) {
  if (error.kind() != api::ApiError::Kind::Status) return false;
  const uint16_t code = error.status_code();
  return code == 408 || code == 429;
}

// The entry a queued event changes: its "id".
std::string entry_of(const Json& event) {
  if (!event.is_object()) return {};
  auto id = event.find("id");
  return id != event.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// A queued event as read once from its row: the batches and their halves send `event` again without reading the
// stored text each time.
struct Queued {
  db::OutboxEntry row;
  Json event;
  std::string entry;
};

SyncResult db_failure(const db::DbError& error) { return std::unexpected(SyncError::db(error.display())); }

class Flush {
 public:
  Flush(SyncClient client, OutboxQueue queue, std::string user, FlushAttempt attempt)
      : client_(std::move(client)), queue_(queue), user_(std::move(user)), attempt_(attempt) {}

  asio::awaitable<SyncResult> run() {
    auto walked = co_await walk();
    if (auto settled = co_await settle(); !settled) co_return settled;
    if (!walked) co_return walked;
    // Nothing taken, and a refusal that may be the service's answer to every event: the command and the pull
    // loop say so. Refusals in a flush that took other events are about their events, not the flush's failure.
    if (!taken_ && unproven_) co_return std::unexpected(SyncError::api(std::move(*unproven_)));
    co_return SyncResult();
  }

 private:
  // An event the service refused in this flush, counted when the flush ends.
  struct Refused {
    int64_t seq = 0;
    int64_t attempts = 0;  // before this flush
    uint16_t status = 0;
    std::string text;
    bool alone = true;  // refused on its own; else refused for now (408, 429) with its batch
  };

  // An entry whose later events wait behind one of its events: the one that holds them, and whether the service
  // refused it in this flush (rather than it being passed over).
  struct Hold {
    int64_t seq = 0;
    bool refused = false;
  };

  // Walks the queue until a walk leaves nothing that a further one could send.
  asio::awaitable<SyncResult> walk() {
    for (int walks = 0; walks < kMaxWalks; ++walks) {
      again_ = false;
      if (auto walked = co_await walk_once(); !walked) co_return walked;
      if (!again_) break;
    }
    co_return SyncResult();
  }

  // Sends the queue once through, oldest first; an error ends the flush early.
  asio::awaitable<SyncResult> walk_once() {
    bool passed = false;  // an event waiting aside was passed over while nothing had been taken
    int64_t after = 0;
    std::vector<Queued> batch;
    for (;;) {
      auto read = [this, after] {
        return db::list_outbox(client_.db(), queue_.name, user_, static_cast<int64_t>(kFlushBatchSize), after);
      };
      auto listed = co_await runtime::on_blocking(client_.api().blocking(), std::move(read));
      if (!listed) co_return db_failure(listed.error());
      if (listed->empty()) break;

      for (auto& row : *listed) {
        Json event = Json::parse(row.body, nullptr, /*allow_exceptions=*/false);
        std::string entry = entry_of(event);
        Queued queued{std::move(row), std::move(event), std::move(entry)};
        const int64_t seq = queued.row.seq;
        if (behind(queued)) {
          // Held behind an event the service refused now: a further walk offers the entry's latest state.
          if (holds_.at(queued.entry).refused) again_ = true;
          after = seq;
          continue;
        }
        if (queued.row.refusal == db::OutboxRefusal::None) {
          after = seq;
          if (tried_.contains(seq)) continue;
          batch.push_back(std::move(queued));
          if (batch.size() < limit_) continue;
          if (auto sent = co_await send_batch(batch); !sent) co_return sent;
          continue;
        }

        // Waiting aside. With later events of its entry, the entry's latest state goes in its place: the queue is
        // read again from here, where that state now stands at its latest event's place.
        if (!queued.entry.empty()) {
          auto folded = co_await fold(queued);
          if (!folded) co_return std::unexpected(std::move(folded.error()));
          if (*folded != db::OutboxFold::Unchanged) {
            after = seq;
            break;
          }
        }
        after = seq;
        if (tried_.contains(seq)) continue;
        if (!taken_ && tried_aside_) {
          passed = true;
          hold(queued, false);
          continue;
        }
        // What was batched before it goes first: the service gets the events in seq order.
        if (auto sent = co_await send_batch(batch); !sent) co_return sent;
        tried_aside_ = true;
        std::vector<Queued> alone;
        alone.push_back(std::move(queued));
        if (auto sent = co_await send_batch(alone); !sent) co_return sent;
      }
    }
    if (auto sent = co_await send_batch(batch); !sent) co_return sent;
    // Passed over while nothing was taken; now that the service has taken events of the queue, each is tried.
    if (passed && taken_) {
      for (auto it = holds_.begin(); it != holds_.end();) it = it->second.refused ? std::next(it) : holds_.erase(it);
      again_ = true;
    }
    co_return SyncResult();
  }

  // The later events of an entry wait behind the event that holds them.
  bool behind(const Queued& queued) const {
    if (queued.entry.empty()) return false;
    auto hold = holds_.find(queued.entry);
    return hold != holds_.end() && hold->second.seq < queued.row.seq;
  }
  void hold(const Queued& queued, bool refused) {
    if (!queued.entry.empty()) holds_.insert_or_assign(queued.entry, Hold{queued.row.seq, refused});
  }

  // The entry's queued events from `aside` on become its latest state, or nothing. What was refused of them in
  // this flush is gone with them and no longer counts.
  asio::awaitable<std::expected<db::OutboxFold, SyncError>> fold(const Queued& aside) {
    auto change = [this, &aside] {
      return db::fold_outbox_entry(client_.db(), queue_.name, user_, aside.entry, aside.row.seq);
    };
    auto folded = co_await runtime::on_blocking(client_.api().blocking(), std::move(change));
    if (!folded) co_return std::unexpected(SyncError::db(folded.error().display()));
    if (*folded != db::OutboxFold::Unchanged) {
      holds_.erase(aside.entry);
      std::erase_if(refused_, [&aside](const Refused& r) { return r.seq == aside.row.seq; });
      again_ = true;
    }
    co_return *folded;
  }

  // Sends what `batch` holds and leaves it empty, halving what the service refuses or fails on down to single
  // events. Taken by reference: the caller's batch is a named local, never a temporary inside the co_await.
  asio::awaitable<SyncResult> send_batch(std::vector<Queued>& batch) {
    if (batch.empty()) co_return SyncResult();
    std::vector<std::vector<Queued>> parts;  // the next part last
    parts.push_back(std::exchange(batch, {}));
    while (!parts.empty()) {
      std::vector<Queued> part = std::move(parts.back());
      parts.pop_back();
      // An event refused on its own earlier in this flush holds back the later events of its entry; a further walk
      // offers the entry's latest state.
      std::erase_if(part, [this](const Queued& q) {
        if (!behind(q)) return false;
        if (holds_.at(q.entry).refused) again_ = true;
        return true;
      });
      if (part.empty()) continue;

      auto refused = co_await send(part);
      if (!refused) co_return std::unexpected(std::move(refused.error()));
      if (!*refused) continue;
      if (part.size() > 1) {
        const size_t half = (part.size() + 1) / 2;
        if (refused->value().status_code() == kTooLarge) limit_ = std::min(limit_, half);
        parts.emplace_back(part.begin() + static_cast<std::ptrdiff_t>(half), part.end());
        parts.emplace_back(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(half));
        continue;
      }
      if (auto aside = co_await refused_alone(part.front(), std::move(**refused)); !aside) co_return aside;
    }
    co_return SyncResult();
  }

  // POSTs one part. Its value is the service's refusal of the events (or its failure on them), or none when the
  // service took them; an error ends the flush (a failure for now, kept and recorded, or the database).
  asio::awaitable<std::expected<std::optional<api::ApiError>, SyncError>> send(const std::vector<Queued>& part) {
    std::vector<int64_t> seqs;
    Json events = Json::array();
    for (const auto& q : part) {
      seqs.push_back(q.row.seq);
      events.push_back(q.event);
    }
    Json body = Json::object();
    body["events"] = std::move(events);

    auto posting = client_.api().post_json(std::string(queue_.path), std::move(body));
    auto reply = co_await std::move(posting);
    std::optional<api::ApiError> failure;
    if (!reply) {
      failure = std::move(reply.error());
    } else if (auto answer = read_event_applied_response(*reply); !answer) {
      failure = api::ApiError::decode(std::move(answer.error()));
    }

    if (!failure || failure->kind() == api::ApiError::Kind::Decode) {
      // A 2xx whose answer does not read still took the batch: sending it again would record the same changes
      // twice, so it counts as sent, once.
      if (failure)
        log::warn(queue_.target, "the service took {} queued {} events but its answer did not read: {}", seqs.size(),
                  queue_.name, SyncError::api(*failure).display());
      if (auto dropped = co_await drop(std::move(seqs)); !dropped) co_return std::unexpected(dropped.error());
      taken_ = true;
      co_return std::nullopt;
    }
    if (refuses_events(*failure)) co_return std::move(failure);

    const std::string text = SyncError::api(*failure).display();
    if (fails_on_events(*failure) && part.size() == 1) co_return std::move(failure);  // recorded as it waits aside
    // Kept with the error: a batch the service failed on until its halves tell which event it was, and whatever
    // ends the flush.
    auto keep = [this, &seqs, &text] { return db::mark_outbox_failed(client_.db(), seqs, text, false); };
    if (auto kept = co_await write(std::move(keep)); !kept) co_return std::unexpected(std::move(kept.error()));
    if (fails_on_events(*failure)) co_return std::move(failure);
    if (later(*failure)) {
      for (const auto& q : part)
        refused_.push_back(Refused{q.row.seq, q.row.attempts, failure->status_code(), text, false});
    }
    co_return std::unexpected(SyncError::api(std::move(*failure)));
  }

  // One event the service refused on its own, or failed on: it waits aside with its error, and the later events
  // of its entry wait behind it. Whether the refusal counts is known when the flush ends.
  asio::awaitable<SyncResult> refused_alone(const Queued& queued, api::ApiError refusal) {
    const db::OutboxEntry& row = queued.row;
    const uint16_t status = refusal.status_code();
    const std::string text = SyncError::api(refusal).display();
    tried_.insert(row.seq);
    hold(queued, true);
    refused_.push_back(Refused{row.seq, row.attempts, status, text, true});

    const auto refusal_now = taken_ ? db::OutboxRefusal::Own : db::OutboxRefusal::Alone;
    auto mark = [this, &row, &text, refusal_now] {
      return db::mark_outbox_refused(client_.db(), row.seq, text, refusal_now, false);
    };
    if (auto marked = co_await write(std::move(mark)); !marked) co_return marked;
    if (row.refusal == db::OutboxRefusal::None)
      log::warn(queue_.target,
                "the service refused queued {} event {} on its own with status {}; it waits aside and "
                "the events behind it go on: {}",
                queue_.name, row.seq, status, text);
    if (taken_) co_return SyncResult();

    // Every 5xx alike: a service that is down answers one or another.
    const uint16_t kind = status >= 500 ? uint16_t{500} : status;
    alike_ = alike_status_ == kind ? alike_ + 1 : 1;
    alike_status_ = kind;
    unproven_ = refusal;
    // The service refuses every event alike: the queue stays whole until the next flush.
    if (alike_ >= kAlikeRefusals) co_return std::unexpected(SyncError::api(std::move(refusal)));
    co_return SyncResult();
  }

  // Once the flush is over: when the service took events of the queue, whatever it refused meanwhile was refused
  // for its own sake, and in a pull cycle it counts; at the limit it is dropped with a warning.
  asio::awaitable<SyncResult> settle() {
    if (!taken_) co_return SyncResult();
    auto own = [this] { return db::mark_outbox_refusals_own(client_.db(), queue_.name, user_); };
    if (auto marked = co_await write(std::move(own)); !marked) co_return marked;
    if (attempt_ != FlushAttempt::Counted) co_return SyncResult();

    std::map<std::string, std::vector<int64_t>> counted;  // by the error kept with them: one statement each
    std::vector<int64_t> spent;
    for (const auto& r : refused_) {
      if (r.attempts + 1 < kMaxOutboxAttempts) {
        counted[r.text].push_back(r.seq);
        continue;
      }
      spent.push_back(r.seq);
      log::warn(queue_.target, "dropped queued {} event {} the service refused {} with status {} in {} pull cycles: {}",
                queue_.name, r.seq, r.alone ? "on its own" : "for now", r.status, r.attempts + 1, r.text);
    }
    for (auto& [text, seqs] : counted) {
      auto count = [this, &text, &seqs] { return db::mark_outbox_failed(client_.db(), seqs, text, true); };
      if (auto written = co_await write(std::move(count)); !written) co_return written;
    }
    co_return co_await drop(std::move(spent));
  }

  asio::awaitable<SyncResult> drop(std::vector<int64_t> seqs) {
    if (seqs.empty()) co_return SyncResult();
    auto remove = [this, &seqs] { return db::delete_outbox(client_.db(), seqs); };
    co_return co_await write(std::move(remove));
  }

  // Runs a change of the stored queue on the blocking pool; its failure ends the flush.
  template <class F>
  asio::awaitable<SyncResult> write(F change) {
    auto writing = runtime::on_blocking(client_.api().blocking(), std::move(change));
    auto written = co_await std::move(writing);
    if (!written) co_return db_failure(written.error());
    co_return SyncResult();
  }

  SyncClient client_;
  OutboxQueue queue_;
  std::string user_;
  FlushAttempt attempt_;
  // The batch size for the rest of the flush, halved by each 413.
  size_t limit_ = kFlushBatchSize;
  bool taken_ = false;
  bool tried_aside_ = false;
  // A further walk of the queue may send what this one could not.
  bool again_ = false;
  // Events the service refused on their own in this flush: not sent again in it.
  std::set<int64_t> tried_;
  std::map<std::string, Hold> holds_;
  std::vector<Refused> refused_;
  std::optional<uint16_t> alike_status_;
  int alike_ = 0;
  // The last refusal of an event not yet known to be refused for its own sake.
  std::optional<api::ApiError> unproven_;
};

}  // namespace

asio::awaitable<SyncResult> flush_outbox(SyncClient client, OutboxQueue queue, std::string user, FlushAttempt attempt,
                                         std::optional<Account> account) {
  if (user == db::kAnonymousUser) co_return SyncResult();  // nothing of "anonymous" is ever queued
  // The turn lives in the client's state: this copy of the client outlives the turn, which is released first.
  auto turn = co_await client.flush_turn()->take();
  // The account is fixed now that the turn is ours: a flush that waited while the user signed out and in as
  // someone else sends nothing of `user`'s with the other account's token.
  Account speaking = account ? *account : client.account();
  if (speaking.user != user) speaking = Account{user, std::nullopt};
  Flush flush(client.speaking_for(speaking), queue, std::move(user), attempt);
  co_return co_await flush.run();
}

bool refused_events(const SyncError& error) {
  return error.kind() == SyncError::Kind::Api && error.api_error() &&
         (refuses_events(*error.api_error()) || fails_on_events(*error.api_error()));
}

}  // namespace nuvek::sync::detail
