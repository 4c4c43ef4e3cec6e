// Sending a user's outbox: one pending state per entry, each sent as the op the service needs for what it holds of
// the entry; what the service refuses is narrowed down to the entries it refuses, which wait aside while the
// others go on.
//
// How one flush sends the queue:
// - Every entry waiting aside goes on its own first; then the others, in seq order, in batches of up to
//   `kFlushBatchSize`. A batch the service refuses with a 4xx other than 401, 408 and 429, or fails on with a 5xx,
//   is halved, first half first, down to single entries, so that whatever the service takes goes through and only
//   the entry at fault is left. A 413 also halves the batches after it for the rest of the flush.
// - The op follows what the service's answers tell of its copy (`db::OutboxHeld`): a live state goes as an "add"
//   to a service that never took the entry and as an "edit" otherwise; a delete goes unless the service never took
//   the entry, in which case nothing is sent. A 5xx, a time-out or a transport failure after a request went out is
//   no answer: the service may have applied it, so its entries count as ones it may hold from then on. Only a 4xx
//   says the events were not taken.
// - A state the user replaced while its request was out has a new seq: the answer about the old one tells what the
//   service holds of the entry, and the new one is sent in a further walk of the same flush.
// - A single entry's refusal is the entry's own only when the service took events sent after it in the same
//   flush: only then does it wait aside and, in a pull cycle's flush, count towards `kMaxOutboxAttempts`. So an
//   outage, however long, and one that begins in the middle of a flush, counts nothing and leaves every entry to
//   go in batches again.
// - Three requests refused alike (one 4xx status, or 5xx) from a single entry's refusal on, with nothing taken
//   between them, end the flush, whatever was taken before: the service refuses everything alike, and an outage
//   costs a flush the halving of one batch and two requests more. An entry waiting aside that is refused again with
//   its own status is no sign of that and does not count.
// - Any other failure (408, 429, a redirect, a transport failure, 401, no session) ends the flush with the entries
//   kept and the error recorded on them.
#include "sync/outbox_internal.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace nuvek::sync::detail {
namespace {

constexpr uint16_t kTooLarge = 413;
// Single entries refused alike, with nothing taken between them, after which a flush takes the service to refuse
// every event alike.
constexpr int kAlikeRefusals = 3;
// Walks of the queue in one flush: the first, and room for what the user changes meanwhile.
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

// No known outcome: the request may have been applied.
bool unknown_outcome(const api::ApiError& error) {
  return fails_on_events(error) || error.kind() == api::ApiError::Kind::Http;
}

// A pending state as read once from its row, with the event it goes as.
struct Pending {
  db::OutboxEntry row;
  Json state;
  std::optional<std::string> op;  // of the state; none for a body that is no event
  db::OutboxHeld held = db::OutboxHeld::No;

  const std::string& entry() const {
    static const std::string none;
    return row.entry_id ? *row.entry_id : none;
  }
  bool event() const { return op && row.entry_id; }
  bool live() const { return !op || *op != "delete"; }
  // A delete of an entry the service never took: there is nothing to send.
  bool nothing() const { return event() && !live() && held == db::OutboxHeld::No; }
  Json wire() const {
    if (!event()) return state;
    Json e = state;
    e["op"] = !live() ? "delete" : held == db::OutboxHeld::No ? "add" : "edit";
    return e;
  }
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
  // A single entry the service refused in this flush; whether it counts is known when the flush ends.
  struct Refused {
    int64_t seq = 0;
    int64_t attempts = 0;  // before this flush
    int64_t refusal = 0;   // its status waiting aside, before this flush
    std::string entry;
    db::OutboxHeld held;  // what was known of the service's copy when it was refused
    std::optional<std::string> remote;
    uint16_t status = 0;
    std::string text;
    size_t request = 0;  // the request that refused it
  };

  // Walks the queue until a walk finds nothing new: states the user queued or replaced meanwhile have later seqs.
  asio::awaitable<SyncResult> walk() {
    int64_t after = 0;
    for (int walks = 0; walks < kMaxWalks; ++walks) {
      std::vector<Pending> rows;
      for (;;) {
        auto read = [this, after] {
          return db::list_outbox(client_.db(), queue_.name, user_, static_cast<int64_t>(kFlushBatchSize), after);
        };
        auto listed = co_await runtime::on_blocking(client_.api().blocking(), std::move(read));
        if (!listed) co_return db_failure(listed.error());
        if (listed->empty()) break;
        for (auto& row : *listed) {
          after = row.seq;
          Pending p;
          p.state = Json::parse(row.body, nullptr, /*allow_exceptions=*/false);
          if (p.state.is_object()) {
            auto op = p.state.find("op");
            if (op != p.state.end() && op->is_string()) p.op = op->get<std::string>();
          }
          p.held = row.held;
          p.row = std::move(row);
          rows.push_back(std::move(p));
        }
      }
      if (rows.empty()) break;
      if (auto sent = co_await walk_once(rows); !sent) co_return sent;
    }
    co_return SyncResult();
  }

  // Sends one reading of the queue: each entry waiting aside on its own, then the others in batches.
  asio::awaitable<SyncResult> walk_once(std::vector<Pending>& rows) {
    std::vector<int64_t> nothing;
    std::vector<Pending> fresh;
    std::vector<Pending> aside;
    for (auto& p : rows) {
      if (p.nothing())
        nothing.push_back(p.row.seq);
      else if (p.row.refusal == 0)
        fresh.push_back(std::move(p));
      else
        aside.push_back(std::move(p));
    }
    // The service never took these entries, and the user deleted them: nothing of them is sent.
    if (auto dropped = co_await drop(std::move(nothing)); !dropped) co_return dropped;
    // Those waiting aside first, so that what the service takes after them tells whether it still refuses them for
    // their own sake.
    for (auto& p : aside) {
      std::vector<Pending> alone;
      alone.push_back(std::move(p));
      if (auto sent = co_await send_batch(alone); !sent) co_return sent;
    }
    for (size_t from = 0; from < fresh.size();) {
      const size_t n = std::min(limit_, fresh.size() - from);
      std::vector<Pending> batch(std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(from + n)));
      from += n;
      if (auto sent = co_await send_batch(batch); !sent) co_return sent;
    }
    co_return SyncResult();
  }

  // Sends what `batch` holds, halving what the service refuses or fails on down to single entries. Taken by
  // reference: the caller's batch is a named local, never a temporary inside the co_await.
  asio::awaitable<SyncResult> send_batch(std::vector<Pending>& batch) {
    if (batch.empty()) co_return SyncResult();
    std::vector<std::vector<Pending>> parts;  // the next part last
    parts.push_back(std::exchange(batch, {}));
    while (!parts.empty()) {
      std::vector<Pending> part = std::move(parts.back());
      parts.pop_back();
      auto refused = co_await send(part);
      if (!refused) co_return std::unexpected(std::move(refused.error()));
      if (!*refused) continue;
      if (part.size() > 1) {
        if (alike(refused->value().status_code(), false)) co_return std::unexpected(SyncError::api(**refused));
        const size_t half = (part.size() + 1) / 2;
        if (refused->value().status_code() == kTooLarge) limit_ = std::min(limit_, half);
        parts.emplace_back(std::make_move_iterator(part.begin() + static_cast<std::ptrdiff_t>(half)),
                           std::make_move_iterator(part.end()));
        parts.emplace_back(std::make_move_iterator(part.begin()),
                           std::make_move_iterator(part.begin() + static_cast<std::ptrdiff_t>(half)));
        continue;
      }
      if (auto aside = co_await refused_alone(part.front(), std::move(**refused)); !aside) co_return aside;
    }
    co_return SyncResult();
  }

  // What an answer tells of the service's copy of each entry of `part`.
  static std::vector<db::OutboxSent> told(const std::vector<Pending>& part, bool taken) {
    std::vector<db::OutboxSent> out;
    for (const auto& p : part) {
      db::OutboxSent s{p.row.seq, p.event() ? p.entry() : std::string(), p.held, std::nullopt};
      if (taken) {
        s.held = p.live() ? db::OutboxHeld::Yes : db::OutboxHeld::No;
        if (p.event()) s.remote = p.wire().dump(-1, ' ', false, Json::error_handler_t::replace);
      } else if (!(p.held == db::OutboxHeld::Yes && p.live())) {
        // Whatever it applied of a live state over a copy it held, it holds the entry still.
        s.held = db::OutboxHeld::Maybe;
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // POSTs one part. Its value is the service's refusal of the events (or its failure on them), or none when the
  // service took them; an error ends the flush (a failure for now, kept and recorded, or the database).
  asio::awaitable<std::expected<std::optional<api::ApiError>, SyncError>> send(std::vector<Pending>& part) {
    std::vector<int64_t> seqs;
    Json events = Json::array();
    for (const auto& p : part) {
      seqs.push_back(p.row.seq);
      events.push_back(p.wire());
    }
    Json body = Json::object();
    body["events"] = std::move(events);

    ++requests_;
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
      auto sent = told(part, true);
      auto record = [this, &sent] { return db::record_outbox_sent(client_.db(), queue_.name, user_, sent, true); };
      if (auto recorded = co_await write(std::move(record)); !recorded) co_return std::unexpected(recorded.error());
      taken_ = true;
      last_taken_ = requests_;
      alike_ = 0;
      co_return std::nullopt;
    }
    const std::string text = SyncError::api(*failure).display();
    if (unknown_outcome(*failure)) {
      // The service may have applied it: the entries are ones it may hold, in what is halved from here on too. The
      // error is kept with them: a batch the service failed on until its halves tell which event it was, and a
      // failure that ends the flush.
      auto sent = told(part, false);
      for (size_t i = 0; i < part.size(); ++i) part[i].held = sent[i].held;
      auto mark = [this, &sent, &text] {
        return db::mark_outbox_unknown(client_.db(), queue_.name, user_, sent, text);
      };
      if (auto marked = co_await write(std::move(mark)); !marked) co_return std::unexpected(marked.error());
      if (fails_on_events(*failure)) co_return std::move(failure);
      co_return std::unexpected(SyncError::api(std::move(*failure)));
    }
    if (refuses_events(*failure)) co_return std::move(failure);

    // Kept with the error: whatever ends the flush.
    auto keep = [this, &seqs, &text] { return db::mark_outbox_failed(client_.db(), seqs, text, false); };
    if (auto kept = co_await write(std::move(keep)); !kept) co_return std::unexpected(std::move(kept.error()));
    co_return std::unexpected(SyncError::api(std::move(*failure)));
  }

  // One entry the service refused on its own, or failed on: its error is kept; whether the refusal is its own is
  // known when the flush ends.
  asio::awaitable<SyncResult> refused_alone(const Pending& p, api::ApiError refusal) {
    const uint16_t status = refusal.status_code();
    const std::string text = SyncError::api(refusal).display();
    refused_.push_back(
        Refused{p.row.seq, p.row.attempts, p.row.refusal, p.entry(), p.held, p.row.remote, status, text, requests_});
    if (!fails_on_events(refusal)) {  // a 5xx was kept with its entry as it came
      const std::vector<int64_t> seqs{p.row.seq};
      auto mark = [this, &seqs, &text] { return db::mark_outbox_failed(client_.db(), seqs, text, false); };
      if (auto marked = co_await write(std::move(mark)); !marked) co_return marked;
    }
    unproven_ = refusal;

    // An entry waiting aside, refused again as before: its own answer, not the service's to every event.
    if (p.row.refusal == status) co_return SyncResult();
    if (alike(status, true)) co_return std::unexpected(SyncError::api(std::move(refusal)));
    co_return SyncResult();
  }

  // Counts a refused request towards the end of the flush: from a single entry refused on, every request refused
  // alike with nothing taken between. True when the service refuses every event alike: what is left waits for the
  // next flush.
  bool alike(uint16_t status, bool single) {
    // Every 5xx alike: a service that is down answers one or another.
    const uint16_t kind = status >= 500 ? uint16_t{500} : status;
    if (!single && alike_ == 0) return false;
    alike_ = alike_status_ == kind ? alike_ + 1 : 1;
    alike_status_ = kind;
    return alike_ >= kAlikeRefusals;
  }

  // Once the flush is over: what the service refused before it took events sent later was refused for its own
  // sake; it waits aside and, in a pull cycle, counts; at the limit it is dropped with a warning, and the entry
  // shows the service's state again.
  asio::awaitable<SyncResult> settle() {
    std::vector<int64_t> spent;
    std::vector<Refused> lost;
    for (const auto& r : refused_) {
      if (last_taken_ <= r.request) continue;  // nothing taken after it: no proof, it goes in batches again
      const bool counted = attempt_ == FlushAttempt::Counted;
      if (counted && r.attempts + 1 >= kMaxOutboxAttempts) {
        spent.push_back(r.seq);
        lost.push_back(r);
        log::warn(queue_.target,
                  "dropped queued {} event {} the service refused on its own with status {} in {} pull cycles: {}",
                  queue_.name, r.seq, r.status, r.attempts + 1, r.text);
        continue;
      }
      auto mark = [this, &r, counted] {
        return db::mark_outbox_refused(client_.db(), r.seq, r.text, r.status, counted);
      };
      if (auto marked = co_await write(std::move(mark)); !marked) co_return marked;
      if (r.refusal == 0)
        log::warn(queue_.target,
                  "the service refused queued {} event {} on its own with status {}; it waits aside and "
                  "the events behind it go on: {}",
                  queue_.name, r.seq, r.status, r.text);
    }
    if (auto dropped = co_await drop(std::move(spent)); !dropped) co_return dropped;
    for (const auto& r : lost) {
      if (r.entry.empty() || !queue_.restore) continue;
      auto restore = [this, &r] { return queue_.restore(client_.db(), user_, r.entry, r.remote, r.held); };
      if (auto restored = co_await runtime::on_blocking(client_.api().blocking(), std::move(restore)); !restored)
        co_return restored;
    }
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
  size_t requests_ = 0;    // sent in this flush
  size_t last_taken_ = 0;  // the last request the service took
  std::vector<Refused> refused_;
  std::optional<uint16_t> alike_status_;
  int alike_ = 0;
  // The last refusal of an entry not yet known to be refused for its own sake.
  std::optional<api::ApiError> unproven_;
};

}  // namespace

asio::awaitable<SyncResult> flush_outbox(SyncClient client, OutboxQueue queue, std::string user, FlushAttempt attempt,
                                         std::optional<Account> account, bool turn_held) {
  if (user == db::kAnonymousUser) co_return SyncResult();  // nothing of "anonymous" is ever queued
  // The turn lives in the client's state: this copy of the client outlives the turn, which is released first.
  std::optional<FlushTurn::Held> turn;
  if (!turn_held) {
    auto taken = co_await client.flush_turn()->take();
    turn.emplace(std::move(taken));
  }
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
