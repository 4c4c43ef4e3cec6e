// Sending a user's outbox: the queued events go in seq order, in batches; what the service refuses is narrowed
// down to the events it refuses, which wait aside while the others go on.
//
// How one flush walks the queue, oldest first:
// - Events never refused on their own go in batches of up to `kFlushBatchSize`. A batch the service refuses with
//   a 4xx other than 401, 408 and 429 is halved, first half first, down to single events, so that whatever the
//   service takes goes through in seq order. A 413 also halves the batches after it for the rest of the flush.
// - An event refused on its own waits aside: it keeps its place and its error, and the events behind it go on,
//   except the later events of the same entry, which wait behind it so that the service never gets an entry's
//   changes out of order. An event waiting aside is sent on its own from then on.
// - An event's refusals count towards `kMaxOutboxAttempts` only once the service has been seen taking other
//   events of the queue while it waited (`OutboxRefusal::Own`): an address that refuses every event (a 403 of a
//   proxy, a 404 during a deployment) must never empty the queue. While this flush has taken nothing, only the
//   first event waiting aside is tried; the others are tried once something has been taken.
// - When the service has refused `kAlikeRefusals` events on their own, all with the same status, and taken none,
//   it refuses every event alike: the flush ends there and the queue stays whole.
// - Any other failure (408, 429, 5xx, a redirect, a transport failure, 401, no session) ends the flush with the
//   events kept and the error recorded on the batch; a pull cycle's 408, 429 and 5xx count.
#include "sync/outbox_internal.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace nuvek::sync::detail {
namespace {

constexpr uint16_t kTooLarge = 413;
// Events refused on their own with one status, and nothing taken, after which a flush takes the service to refuse
// every event alike. Three, so that one or two events the service finds wrong at the head of the queue do not
// stop the events behind them; the flush costs the service a few requests a minute while it refuses everything.
constexpr int kAlikeRefusals = 3;

// A 4xx about the events sent: they are refused however often they are sent as they are. 408 and 429 say
// "later", and 401 is about the session, not the events.
bool refuses_events(const api::ApiError& error) {
  if (error.kind() != api::ApiError::Kind::Status) return false;
  const uint16_t code = error.status_code();
  return code >= 400 && code < 500 && code != 401 && code != 408 && code != 429;
}

// Only the service's own refusals that may succeed later count towards the limit (408, 429, 5xx). A transport
// failure, a missing session, a 401 or a redirect says nothing about the events.
bool counts_as_attempt(const api::ApiError& error) {
  if (error.kind() != api::ApiError::Kind::Status) return false;
  const uint16_t code = error.status_code();
  return code == 408 || code == 429 || code >= 500;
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
    if (taken_) {
      // The service takes events of this queue: whatever waits aside is refused for its own sake.
      auto own = [this] { return db::mark_outbox_refusals_own(client_.db(), queue_.name, user_); };
      if (auto marked = co_await write(std::move(own)); !marked) co_return marked;
    }
    if (!walked) co_return walked;
    // Nothing taken, and a refusal that may be the service's answer to every event: the command and the pull
    // loop say so. Refusals already shown to be about their events are not the flush's failure.
    if (!taken_ && unproven_) co_return std::unexpected(SyncError::api(std::move(*unproven_)));
    co_return SyncResult();
  }

 private:
  // Sends the queue once through, oldest first; an error ends the flush early.
  asio::awaitable<SyncResult> walk() {
    int64_t after = 0;
    for (;;) {
      auto read = [this, after] {
        return db::list_outbox(client_.db(), queue_.name, user_, static_cast<int64_t>(kFlushBatchSize), after);
      };
      auto listed = co_await runtime::on_blocking(client_.api().blocking(), std::move(read));
      if (!listed) co_return db_failure(listed.error());
      if (listed->empty()) break;
      after = listed->back().seq;
      std::vector<Queued> chunk;
      for (auto& row : *listed) {
        Json event = Json::parse(row.body, nullptr, /*allow_exceptions=*/false);
        std::string entry = entry_of(event);
        chunk.push_back(Queued{std::move(row), std::move(event), std::move(entry)});
      }

      for (size_t i = 0; i < chunk.size();) {
        if (held(chunk[i])) {
          ++i;
          continue;
        }
        if (chunk[i].row.refusal != db::OutboxRefusal::None) {
          const Queued& aside = chunk[i++];
          if (!taken_ && tried_aside_) {
            passed_.push_back(aside);
            held_.insert(aside.entry);
            continue;
          }
          tried_aside_ = true;
          std::vector<Queued> alone(1, aside);
          if (auto sent = co_await send_parts(std::move(alone)); !sent) co_return sent;
          continue;
        }
        std::vector<Queued> batch;
        for (; i < chunk.size() && batch.size() < limit_ && chunk[i].row.refusal == db::OutboxRefusal::None; ++i)
          if (!held(chunk[i])) batch.push_back(chunk[i]);
        if (auto sent = co_await send_parts(std::move(batch)); !sent) co_return sent;
      }
    }
    // Passed over while nothing was taken; now that the service has taken events of the queue, each is tried.
    if (taken_) {
      for (const auto& aside : passed_) {
        std::vector<Queued> alone(1, aside);
        if (auto sent = co_await send_parts(std::move(alone)); !sent) co_return sent;
      }
    }
    co_return SyncResult();
  }

  bool held(const Queued& queued) const { return !queued.entry.empty() && held_.contains(queued.entry); }

  // Sends `batch`, halving what the service refuses down to single events.
  asio::awaitable<SyncResult> send_parts(std::vector<Queued> batch) {
    std::vector<std::vector<Queued>> parts;  // the next part last
    parts.push_back(std::move(batch));
    while (!parts.empty()) {
      std::vector<Queued> part = std::move(parts.back());
      parts.pop_back();
      // An event refused on its own earlier in this flush holds back the later events of its entry.
      std::erase_if(part, [this](const Queued& q) { return held(q); });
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

  // POSTs one part. Its value is the service's refusal of the events, or none when the service took them; an
  // error ends the flush (a failure for now, kept and recorded, or the database).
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
    const bool counted = attempt_ == FlushAttempt::Counted && counts_as_attempt(*failure);
    auto keep = [this, &seqs, &text, counted] { return db::mark_outbox_failed(client_.db(), seqs, text, counted); };
    if (auto kept = co_await write(std::move(keep)); !kept) co_return std::unexpected(std::move(kept.error()));
    if (counted) {
      std::vector<int64_t> spent;
      for (const auto& q : part) {
        if (q.row.attempts + 1 < kMaxOutboxAttempts) continue;
        spent.push_back(q.row.seq);
        log::warn(queue_.target, "dropped queued {} event {} after {} attempts: {}", queue_.name, q.row.seq,
                  q.row.attempts + 1, text);
      }
      if (auto dropped = co_await drop(std::move(spent)); !dropped) co_return std::unexpected(dropped.error());
    }
    co_return std::unexpected(SyncError::api(std::move(*failure)));
  }

  // One event the service refused on its own: it waits aside with its error, and the later events of its entry
  // wait behind it. Its refusal counts in a pull cycle once it is known to be its own; at the limit it is dropped.
  asio::awaitable<SyncResult> refused_alone(const Queued& queued, api::ApiError refusal) {
    const db::OutboxEntry& row = queued.row;
    const uint16_t status = refusal.status_code();
    const std::string text = SyncError::api(refusal).display();
    if (!queued.entry.empty()) held_.insert(queued.entry);

    const bool own = taken_ || row.refusal == db::OutboxRefusal::Own;
    const bool counted = own && attempt_ == FlushAttempt::Counted;
    if (counted && row.attempts + 1 >= kMaxOutboxAttempts) {
      log::warn(queue_.target,
                "dropped queued {} event {} the service refused on its own with status {} in {} pull "
                "cycles: {}",
                queue_.name, row.seq, status, row.attempts + 1, text);
      std::vector<int64_t> seqs(1, row.seq);
      co_return co_await drop(std::move(seqs));
    }
    const auto refusal_now = own ? db::OutboxRefusal::Own : db::OutboxRefusal::Alone;
    auto mark = [this, &row, &text, refusal_now, counted] {
      return db::mark_outbox_refused(client_.db(), row.seq, text, refusal_now, counted);
    };
    if (auto marked = co_await write(std::move(mark)); !marked) co_return marked;
    if (row.refusal == db::OutboxRefusal::None)
      log::warn(queue_.target,
                "the service refused queued {} event {} on its own with status {}; it waits aside and "
                "the events behind it go on: {}",
                queue_.name, row.seq, status, text);
    if (own) co_return SyncResult();

    if (!taken_) {
      alike_ = alike_status_ == status ? alike_ + 1 : 1;
      alike_status_ = status;
    }
    unproven_ = refusal;
    // The service refuses every event alike: the queue stays whole until the next flush.
    if (!taken_ && alike_ >= kAlikeRefusals) co_return std::unexpected(SyncError::api(std::move(refusal)));
    co_return SyncResult();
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
  // Entries whose later events wait behind an event refused on its own.
  std::set<std::string> held_;
  std::vector<Queued> passed_;
  std::optional<uint16_t> alike_status_;
  int alike_ = 0;
  // The last refusal of an event not yet known to be refused for its own sake.
  std::optional<api::ApiError> unproven_;
};

}  // namespace

asio::awaitable<SyncResult> flush_outbox(SyncClient client, OutboxQueue queue, std::string user, FlushAttempt attempt) {
  if (user == db::kAnonymousUser) co_return SyncResult();  // nothing of "anonymous" is ever queued
  // The turn lives in the client's state: this copy of the client outlives the turn, which is released first.
  auto turn = co_await client.flush_turn()->take();
  Flush flush(client, queue, std::move(user), attempt);
  co_return co_await flush.run();
}

bool refused_events(const SyncError& error) {
  return error.kind() == SyncError::Kind::Api && error.api_error() && refuses_events(*error.api_error());
}

}  // namespace nuvek::sync::detail
