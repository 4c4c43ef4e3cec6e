// A seeded model of the whole synchronisation: the real commands and both pull loops (on a clock the test moves),
// a real database, against the loopback event-log service with its own store of both collections. Each seed draws
// a plan of phases; in each the service fails in one way while the user adds, edits and deletes words and
// snippets, switches snippets between local-only and synced, and signs out and in as another account. The service
// checks everything it receives, the user's lists are checked after every step, and the end checks that the queue
// converges once the service takes what it is sent.
//
// NUVEK_SYNC_MODEL_SEED=<n> runs that seed alone (a failure prints its seed and plan); NUVEK_SYNC_MODEL_SEEDS=<n>
// runs n seeds in all (spread over the shards) instead of the default.
#include "synced_commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace nuvek::sync::test {
namespace {

using Json = nlohmann::json;

constexpr int kShards = 8;
constexpr int kDefaultSeeds = 96;
const std::string kBob = "bob@example.com";

// --------------------------------------------------------------------------------------------------- the plan

enum class Fault : uint8_t { TakeAll, Refuse422, Fail500, Apply502, Out, TakeOneThenFail, Hold };
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::TakeAll: return "take everything";
    case Fault::Refuse422: return "refuse chosen entries (422)";
    case Fault::Fail500: return "500 to any batch holding a chosen entry";
    case Fault::Apply502: return "apply chosen entries, then 502";
    case Fault::Out: return "out";
    case Fault::TakeOneThenFail: return "take one push, then fail everything";
    case Fault::Hold: return "hold a push while its entry changes";
  }
  return "?";
}

enum class Act : uint8_t {
  WordAdd,
  WordEdit,
  WordDelete,
  SnippetAdd,
  SnippetEdit,
  SnippetSwitch,
  SnippetDelete,
  Minute,
  SwitchAccount,
};
const char* act_name(Act a) {
  switch (a) {
    case Act::WordAdd: return "add a word";
    case Act::WordEdit: return "edit a word";
    case Act::WordDelete: return "delete a word";
    case Act::SnippetAdd: return "add a snippet";
    case Act::SnippetEdit: return "edit a snippet";
    case Act::SnippetSwitch: return "switch a snippet's local-only flag";
    case Act::SnippetDelete: return "delete a snippet";
    case Act::Minute: return "a minute of both pull loops";
    case Act::SwitchAccount: return "sign out, change a word signed out, sign in as the other account";
  }
  return "?";
}

struct Step {
  Act act;
  uint64_t pick;  // which entry, among those the step can act on then
};

struct Phase {
  Fault fault;
  int out_status = 500;  // of an outage: 500, 403 or 429 to every push
  uint64_t chosen;       // which entries the fault chooses, among the account's then
  std::vector<Step> steps;
};

struct Plan {
  uint64_t seed;
  std::vector<Phase> phases;
  std::string describe() const {
    std::ostringstream out;
    out << "seed " << seed << " (NUVEK_SYNC_MODEL_SEED=" << seed << " runs it alone):\n";
    for (size_t i = 0; i < phases.size(); ++i) {
      const auto& p = phases[i];
      out << "  phase " << i << ": " << fault_name(p.fault);
      if (p.fault == Fault::Out) out << " (" << p.out_status << ")";
      out << ", choice " << p.chosen % 1000 << "\n";
      for (const auto& s : p.steps) out << "    " << act_name(s.act) << " #" << s.pick % 1000 << "\n";
    }
    return out.str();
  }
};

Plan draw_plan(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Plan plan{seed, {}};
  const int phases = 4 + static_cast<int>(rng() % 4);
  for (int i = 0; i < phases; ++i) {
    Phase p;
    p.fault = static_cast<Fault>(rng() % 7);
    const int statuses[] = {500, 403, 429};
    p.out_status = statuses[rng() % 3];
    p.chosen = rng();
    const int steps = 3 + static_cast<int>(rng() % 6);
    // Weighted: changes most of the time, a pull cycle often, an account change now and then.
    for (int k = 0; k < steps; ++k) {
      const uint64_t r = rng() % 20;
      Act a = r < 3    ? Act::WordAdd
              : r < 5  ? Act::WordEdit
              : r < 7  ? Act::WordDelete
              : r < 9  ? Act::SnippetAdd
              : r < 11 ? Act::SnippetEdit
              : r < 12 ? Act::SnippetSwitch
              : r < 14 ? Act::SnippetDelete
              : r < 19 ? Act::Minute
                       : Act::SwitchAccount;
      p.steps.push_back({a, rng()});
    }
    // A phase ends with a pull cycle, so every fault meets the loops.
    p.steps.push_back({Act::Minute, 0});
    plan.phases.push_back(std::move(p));
  }
  return plan;
}

// --------------------------------------------------------------------------------------------------- the model

// An entry as the user last left it.
struct Entry {
  std::string id;
  std::string collection;  // "dictionary" or "snippets"
  std::string account;
  bool deleted = false;
  bool local_only = false;
  std::string text;  // the word's text, the snippet's content
  // The user's states in order: the text of each live state the service may be sent, "" for a delete or a switch
  // to local-only.
  std::vector<std::string> history;
  int made = 0;  // the order in which the user made the entries
  bool on_service() const { return !deleted && !local_only; }
};

// What the service was sent and answered, checked as it arrives.
struct Checker {
  std::mutex mutex;
  std::map<std::string, Entry>* entries = nullptr;  // read under the run's lock
  std::map<std::string, size_t> received;           // id -> the newest state the service got
  std::set<std::string> open;                       // ids whose last request had no known outcome
  std::vector<std::string> violations;
  // Per collection: POSTs, and those the service took, in this step.
  std::map<std::string, std::pair<size_t, size_t>> posts;
};

class ModelRun {
 public:
  explicit ModelRun(const Plan& plan) : plan_(plan) {
    checker_.entries = &entries_;
    auto runtime =
        std::make_shared<runtime::Runtime>(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    runtime_ = runtime;
    auto client = api::test::client_for(service_.base_url(), account_, *runtime);
    dict_ = std::make_shared<DictionarySync>(settings_, account_.session, client, db_);
    snippets_ = std::make_shared<SnippetSync>(settings_, account_.session, client, db_);
    auto dict = dict_;
    auto snippets = snippets_;
    shell_ = start_sync_shell(runtime, db_, account_, settings_, dict, snippets, service_.base_url());
    service_.refuse([this](const api::test::Seen& seen, const Json& body) { return answer(seen, body); });
    sign_in(std::string(kAda));
    loops_.push_back(runtime::spawn(runtime_->executor(), "dictionary-sync-pull",
                                    [s = *dict_, c = clock_] { return dictionary_sync_pull_loop(s, {}, c); }));
    loops_.push_back(runtime::spawn(runtime_->executor(), "snippet-sync-pull",
                                    [s = *snippets_, c = clock_] { return snippets_sync_pull_loop(s, {}, c); }));
    settle_loops();
  }
  ~ModelRun() {
    for (auto& loop : loops_) {
      loop.abort();
      loop.blocking_join();
    }
    service_.release();
    shell_.reset();
  }

  // Runs the plan and the end; the first failure, with the step it came at, or nothing.
  std::optional<std::string> run() {
    // A few words and snippets the service already holds.
    for (int i = 0; i < 3; ++i) word_add();
    snippet_add(false);
    snippet_add(true);
    minute();
    if (auto failed = check(Phase{Fault::TakeAll, 500, 0, {}}, Step{Act::Minute, 0})) return "the start: " + *failed;
    for (size_t i = 0; i < plan_.phases.size(); ++i) {
      const Phase& phase = plan_.phases[i];
      begin_phase(phase);
      for (size_t k = 0; k < phase.steps.size(); ++k) {
        const Step& step = phase.steps[k];
        if (phase.fault == Fault::Hold && k == 0) {
          held_change(step.pick);
        } else {
          do_step(step);
        }
        if (auto failed = check(phase, step)) return fmt::format("phase {} step {}: {}", i, k, *failed);
      }
    }
    return finish();
  }

 private:
  // ------------------------------------------------------------------------------------------- the service

  // The fault of the phase, in the service's place; none lets the logs take the request.
  std::optional<Answer> answer(const api::test::Seen& seen, const Json& body) {
    const bool post = seen.method == "POST";
    std::string collection = seen.target.starts_with(kDictEventsPath)      ? "dictionary"
                             : seen.target.starts_with(kSnippetEventsPath) ? "snippets"
                                                                           : "";
    if (collection.empty()) return std::nullopt;  // the sign-in
    std::lock_guard lock(checker_.mutex);
    if (!post) {
      if (fault_ == Fault::Out) return Answer{500, "down", "text/plain"};
      return std::nullopt;
    }
    const auto bearer = seen.header("authorization").value_or("");
    const std::string account = bearer.starts_with("Bearer tok-") ? bearer.substr(11) : "";
    const Json& events = body.at("events");
    bool chosen = false;
    for (const auto& e : events) {
      received(collection, account, e);
      chosen = chosen || chosen_.contains(e.at("id").get<std::string>());
    }
    auto& posts = checker_.posts[collection];
    ++posts.first;
    std::optional<Answer> reply;
    bool applied = false;
    switch (fault_) {
      case Fault::TakeAll:
      case Fault::Hold: break;
      case Fault::Refuse422:
        if (chosen) reply = Answer{422, R"({"error":"invalid"})", "application/json"};
        break;
      case Fault::Fail500:
        if (chosen) reply = Answer{500, "oops", "text/plain"};
        break;
      case Fault::Apply502:
        if (chosen) {
          applied = true;
          reply = Answer{502, "bad gateway", "text/html"};
        }
        break;
      case Fault::Out: reply = Answer{out_status_, "down", "text/plain"}; break;
      case Fault::TakeOneThenFail:
        if (taken_once_) reply = Answer{500, "down", "text/plain"};
        taken_once_ = true;
        break;
    }
    for (const auto& e : events) {
      const std::string id = e.at("id").get<std::string>();
      if (!reply || applied) {
        holds_[{account, collection}][id] = e.at("op") != "delete";
      }
      if (!reply) {
        checker_.open.erase(id);
      } else if (applied || reply->status >= 500) {
        checker_.open.insert(id);
      }
    }
    if (applied) service_.record(account, collection, events);
    if (!reply) ++posts.second;
    return reply;
  }

  // Checks one event the service receives.
  void received(const std::string& collection, const std::string& account, const Json& e) {
    const std::string id = e.at("id").get<std::string>();
    const std::string op = e.at("op").get<std::string>();
    const std::string text = e.value(collection == "dictionary" ? "text" : "content", std::string());
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() && op == "add" && text == pending_text_) {
      // The add the user is making: its id comes with the command's answer, after this.
      Entry made{id, collection, pending_account_, false, false, text, {text}, ++made_};
      it = entries_.emplace(id, std::move(made)).first;
      choose_new(id);
    }
    if (it == entries_.end()) return violation("the service got an event of an entry the user never made: " + id);
    const Entry& entry = it->second;
    if (entry.account != account)
      return violation("an event of " + entry.account + "'s entry " + id + " went with " + account + "'s token");
    if (entry.collection != collection) return violation("an event of " + id + " in the other collection");
    // Which of the user's states it is: a live one by its text, a delete by the latest delete so far.
    size_t version = entry.history.size();
    for (size_t v = entry.history.size(); v-- > 0;) {
      const bool match = op == "delete" ? entry.history[v].empty() : entry.history[v] == text;
      if (match) {
        version = v;
        break;
      }
    }
    if (version == entry.history.size()) return violation("the service got a state the user never left " + e.dump());
    auto [seen, fresh] = checker_.received.try_emplace(id, version);
    if (!fresh && version < seen->second)
      return violation(fmt::format("the service got state {} of {} after state {}", version, id, seen->second));
    seen->second = version;
    const bool holds = holds_[{account, collection}][id];
    const bool open = checker_.open.contains(id);
    if (op == "add" && holds && !open) violation("an add of an entry the service holds: " + e.dump());
    if (op == "edit" && !holds && !open) violation("an edit of an entry the service does not hold: " + e.dump());
  }
  void violation(std::string what) { checker_.violations.push_back(std::move(what)); }
  // A phase's fault also meets entries made during it, while it has chosen fewer than two (the checker's lock held).
  void choose_new(const std::string& id) {
    if (choosing_ && chosen_.size() < 3) chosen_.insert(id);
  }

  void begin_phase(const Phase& phase) {
    std::set<std::string> chosen;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(entries_mutex_);
      for (const auto& [id, e] : entries_)
        if (e.account == current_) ids.push_back(id);
    }
    if (!ids.empty()) {
      // One or two entries: the service refuses a few entries, never most of them.
      chosen.insert(ids[phase.chosen % ids.size()]);
      if (phase.chosen % 3 == 0) chosen.insert(ids[(phase.chosen / 3) % ids.size()]);
    }
    std::lock_guard lock(checker_.mutex);
    fault_ = phase.fault;
    out_status_ = phase.out_status;
    chosen_ = std::move(chosen);
    choosing_ = phase.chosen % 4 != 0;
    taken_once_ = false;
  }

  // ------------------------------------------------------------------------------------------- the user

  std::optional<std::string> pick(const std::string& collection, uint64_t r, bool live_only, bool synced_only = false) {
    std::vector<std::pair<int, std::string>> ids;
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, e] : entries_)
      if (e.account == current_ && e.collection == collection && (!live_only || !e.deleted) &&
          (!synced_only || !e.local_only))
        ids.emplace_back(e.made, id);
    if (ids.empty()) return std::nullopt;
    std::sort(ids.begin(), ids.end());
    // Half the time one of the two newest: a change soon after an add meets the add's fault.
    if (r % 2 == 0 && ids.size() > 2) ids.erase(ids.begin(), ids.end() - 2);
    return ids[(r / 2) % ids.size()].second;
  }
  std::string fresh_text(const std::string& prefix) { return fmt::format("{} {}", prefix, ++texts_); }
  Entry& entry(const std::string& id) {
    std::lock_guard lock(entries_mutex_);
    return entries_.at(id);
  }
  // Records the user's new state before the command runs: the service may get it while the command is out.
  void state(const std::string& id, bool deleted, bool local_only, const std::string& text) {
    std::lock_guard lock(entries_mutex_);
    Entry& e = entries_.at(id);
    e.deleted = deleted;
    e.local_only = local_only;
    e.text = text;
    e.history.push_back(e.on_service() ? text : std::string());
  }
  ipc::Json ok(const std::string& command, ipc::Json args) {
    auto r = shell_->call(command, std::move(args));
    if (!r) failures_.push_back(command + ": " + r.error().dump());
    return r ? *r : ipc::Json();
  }

  void do_step(const Step& step) {
    switch (step.act) {
      case Act::WordAdd: word_add(); break;
      case Act::WordEdit:
        if (auto id = pick("dictionary", step.pick, true)) word_edit(*id);
        break;
      case Act::WordDelete:
        if (auto id = pick("dictionary", step.pick, true)) {
          state(*id, true, false, entry(*id).text);
          ok("dictionary_delete", {{"id", *id}});
        }
        break;
      case Act::SnippetAdd: snippet_add(step.pick % 5 == 0); break;
      case Act::SnippetEdit:
        if (auto id = pick("snippets", step.pick, true)) snippet_edit(*id, entry(*id).local_only);
        break;
      case Act::SnippetSwitch:
        if (auto id = pick("snippets", step.pick, true)) snippet_edit(*id, !entry(*id).local_only);
        break;
      case Act::SnippetDelete:
        if (auto id = pick("snippets", step.pick, true)) {
          const Entry e = entry(*id);
          state(*id, true, e.local_only, e.text);
          ok("snippets_delete", {{"id", *id}, {"localOnly", e.local_only}});
        }
        break;
      case Act::Minute: minute(); break;
      case Act::SwitchAccount: switch_account(); break;
    }
  }
  void word_add() {
    // The id is the command's: the model learns it with the answer, and the service can get the add first.
    const std::string text = fresh_text("word");
    {
      std::lock_guard lock(entries_mutex_);
      pending_text_ = text;
      pending_local_ = false;
      pending_account_ = current_;
    }
    ok("dictionary_add", {{"text", text}, {"replacement", nullptr}});
  }
  void word_edit(const std::string& id) {
    const std::string text = fresh_text("word");
    state(id, false, false, text);
    ok("dictionary_edit", {{"id", id}, {"text", text}, {"replacement", nullptr}});
  }
  void snippet_add(bool local_only) {
    const std::string text = fresh_text("snippet");
    {
      std::lock_guard lock(entries_mutex_);
      pending_text_ = text;
      pending_local_ = local_only;
      pending_account_ = current_;
    }
    ok("snippets_add", {{"name", "sig"}, {"content", text}, {"localOnly", local_only}});
  }
  void snippet_edit(const std::string& id, bool local_only) {
    const std::string text = fresh_text("snippet");
    state(id, false, local_only, text);
    ok("snippets_edit", {{"id", id}, {"name", "sig"}, {"content", text}, {"localOnly", local_only}});
  }

  // An add's id is known only from the stored row: the model takes every row of the account it does not know yet as
  // the add it is running.
  void adopt_new_rows() {
    std::lock_guard chosen(checker_.mutex);
    std::lock_guard lock(entries_mutex_);
    for (const char* table : {"dictionary_entries", "snippets"}) {
      const std::string collection = std::string(table) == "snippets" ? "snippets" : "dictionary";
      const std::string field = collection == "snippets" ? "content" : "text";
      for (const auto& line :
           db::testing::column(db_, fmt::format("SELECT id || ' ' || user_id || ' ' || {} FROM {}", field, table))) {
        std::istringstream in(line);
        std::string id, user;
        in >> id >> user;
        if (entries_.contains(id)) continue;
        std::string text = line.substr(id.size() + user.size() + 2);
        Entry e{id,   collection, user,   false, collection == "snippets" && pending_local_ && text == pending_text_,
                text, {},         ++made_};
        e.history.push_back(e.on_service() ? text : std::string());
        entries_.emplace(id, std::move(e));
        choose_new(id);
      }
    }
  }

  void sign_in(const std::string& email) {
    auth::SessionData data;
    data.token = api::test::EventLogService::token_for(email);
    data.expires_at = api::test::in(std::chrono::hours(1));
    data.email = email;
    account_.session.set(std::move(data));
    current_ = email;
  }
  void switch_account() {
    ok("auth_sign_out", ipc::Json::object());
    current_ = std::string(db::kAnonymousUser);
    // A change signed out belongs to no account: its one push must reach no log.
    word_add();
    adopt_new_rows();
    sign_in(current_account_ == 0 ? kBob : std::string(kAda));
    current_account_ = 1 - current_account_;
  }

  // A push held while the user changes its entry again, then let go.
  void held_change(uint64_t r) {
    auto id = pick("dictionary", r, true);
    if (!id) return word_add();
    service_.hold([](const api::test::Seen& seen) { return seen.method == "POST" && seen.target == kDictEventsPath; });
    const std::string first = fresh_text("word");
    state(*id, false, false, first);
    auto one = std::async(std::launch::async, [&] {
      return shell_->call("dictionary_edit", {{"id", *id}, {"text", first}, {"replacement", nullptr}});
    });
    if (!api::test::eventually([&] { return service_.holding() == 1; }))
      failures_.push_back("the edit's push never came");
    const std::string second = fresh_text("word");
    state(*id, false, false, second);
    auto two = std::async(std::launch::async, [&] {
      return shell_->call("dictionary_edit", {{"id", *id}, {"text", second}, {"replacement", nullptr}});
    });
    // The second change is stored (and queued in the place of the first) before the first push is answered.
    if (!api::test::eventually([&] {
          return db::testing::column(db_, "SELECT count(*) FROM dictionary_entries WHERE text = '" + second + "'")[0] ==
                 "1";
        }))
      failures_.push_back("the second edit was never stored");
    service_.release();
    if (!one.get()) failures_.push_back("the held edit failed");
    if (!two.get()) failures_.push_back("the second edit failed");
  }

  void settle_loops() {
    if (!api::test::eventually([&] { return clock_->sleepers() == 2; })) failures_.push_back("the loops never slept");
  }
  void minute() {
    clock_->advance(kPullInterval);
    settle_loops();
  }

  // ------------------------------------------------------------------------------------------- the checks

  // The account's rows as its lists show them: id -> "text" or "text [local]".
  std::map<std::string, std::string> listed() {
    std::map<std::string, std::string> out;
    auto words = shell_->call("dictionary_list", ipc::Json::object());
    auto snippets = shell_->call("snippets_list", ipc::Json::object());
    if (words)
      for (const auto& row : *words) out[row.at("id").get<std::string>()] = row.at("text").get<std::string>();
    if (snippets)
      for (const auto& row : *snippets)
        out[row.at("id").get<std::string>()] =
            row.at("content").get<std::string>() + (row.at("local_only").get<bool>() ? " [local]" : "");
    return out;
  }
  std::map<std::string, std::string> expected_lists(const std::string& account) {
    std::map<std::string, std::string> out;
    std::lock_guard lock(entries_mutex_);
    for (const auto& [id, e] : entries_)
      if (e.account == account && !e.deleted) out[id] = e.text + (e.local_only ? " [local]" : "");
    return out;
  }
  std::set<std::string> queued_ids(const std::string& account) {
    auto ids =
        db::testing::column(db_, "SELECT coalesce(entry_id, '-') FROM sync_outbox WHERE user_id = '" + account + "'");
    return {ids.begin(), ids.end()};
  }
  static std::string show(const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k.substr(0, 8) + "=" + v + "; ";
    return out;
  }

  std::optional<std::string> check(const Phase& phase, const Step& step) {
    adopt_new_rows();
    if (!failures_.empty()) return failures_.front();
    {
      std::lock_guard lock(checker_.mutex);
      if (!checker_.violations.empty()) return checker_.violations.front();
    }
    // The user's lists hold every entry as the user last left it: nothing queued is ever shown older, and with one
    // device nothing else is either.
    if (current_ != db::kAnonymousUser) {
      const auto queued = queued_ids(current_);
      const auto shown = listed();
      const auto want = expected_lists(current_);
      for (const auto& id : queued) {
        const auto a = shown.find(id);
        const auto b = want.find(id);
        if ((a == shown.end()) != (b == want.end()) || (a != shown.end() && a->second != b->second))
          return fmt::format("queued entry {} shows {} where the user left {}", id,
                             a == shown.end() ? "nothing" : a->second, b == want.end() ? "nothing" : b->second);
      }
      if (shown != want) return "the lists show " + show(shown) + " where the user left " + show(want);
    }
    // A flush costs at most the halving of a batch and a few requests more than what the service took, for each
    // entry at fault.
    std::lock_guard lock(checker_.mutex);
    if (phase.fault != Fault::Hold && step.act != Act::SwitchAccount) {
      for (const auto& [collection, counts] : checker_.posts) {
        const size_t queue = std::max<size_t>(queued_ids(current_).size() + counts.second, 2);
        const size_t depth = static_cast<size_t>(std::ceil(std::log2(static_cast<double>(queue))));
        const size_t faults = chosen_.size() + aside_count(collection);
        const size_t bound = (depth + 3) * (1 + faults) + aside_count(collection);
        if (counts.first - counts.second > bound)
          return fmt::format("{} requests to the {} log, {} taken: more than {} for a queue of {}", counts.first,
                             collection, counts.second, bound, queue);
      }
    }
    checker_.posts.clear();
    return std::nullopt;
  }
  size_t aside_count(const std::string& collection) {
    return std::stoul(db::testing::column(
        db_, "SELECT count(*) FROM sync_outbox WHERE refusal <> 0 AND collection = '" + collection + "'")[0]);
  }

  // The service as the user left things, for one account: every entry of it on the service as it should be.
  std::optional<std::string> service_matches(const std::string& account, const std::set<std::string>& except) {
    std::lock_guard lock(entries_mutex_);
    for (const char* collection : {"dictionary", "snippets"}) {
      const auto live = service_.live(account, collection);
      for (const auto& [id, e] : entries_) {
        if (e.collection != collection || except.contains(id)) continue;
        if (e.account == db::kAnonymousUser) {
          if (live.contains(id)) return "a signed-out change reached " + account + "'s log: " + id;
          continue;
        }
        if (e.account != account) continue;
        const auto it = live.find(id);
        const std::string field = std::string(collection) == "dictionary" ? "text" : "content";
        if (e.on_service() != (it != live.end()))
          return fmt::format("the service {} {} ({})", e.on_service() ? "lacks" : "still holds", id, e.text);
        if (it != live.end() && it->second.value(field, std::string()) != e.text)
          return fmt::format("the service holds {} as {} where the user left {}", id, it->second.dump(), e.text);
      }
    }
    return std::nullopt;
  }

  // After an outage, the service refuses only each collection's oldest queued entry for one pull cycle with no
  // change: every other entry reaches it. Then it takes everything: one more cycle leaves the service and the lists
  // as the user left them and the queue empty, for each account.
  std::optional<std::string> finish() {
    begin_phase(Phase{Fault::Out, 500, 0, {}});
    minute();
    if (auto failed = check(Phase{Fault::Out, 500, 0, {}}, Step{Act::Minute, 0})) return "the outage: " + *failed;
    for (int round = 0; round < 2; ++round) {
      const std::string account = current_;
      std::set<std::string> oldest;
      for (const char* collection : {"dictionary", "snippets"}) {
        auto first = db::testing::column(db_, fmt::format("SELECT entry_id FROM sync_outbox WHERE user_id = '{}' AND "
                                                          "collection = '{}' ORDER BY seq LIMIT 1",
                                                          account, collection));
        if (!first.empty()) oldest.insert(first[0]);
      }
      {
        std::lock_guard lock(checker_.mutex);
        fault_ = Fault::Refuse422;
        chosen_ = oldest;
        choosing_ = false;
      }
      minute();
      if (auto failed = check(Phase{Fault::Refuse422, 500, 0, {}}, Step{Act::Minute, 0}))
        return account + ", the oldest refused: " + *failed;
      if (auto failed = service_matches(account, oldest)) return account + ", the oldest refused: " + *failed;
      {
        std::lock_guard lock(checker_.mutex);
        fault_ = Fault::TakeAll;
        chosen_.clear();
      }
      minute();
      if (auto failed = check(Phase{Fault::TakeAll, 500, 0, {}}, Step{Act::Minute, 0}))
        return account + ", everything taken: " + *failed;
      if (auto failed = service_matches(account, {})) return account + ", everything taken: " + *failed;
      if (!queued_ids(account).empty()) return account + ": the queue is not empty";
      if (logged_().find("dropped") != std::string::npos) return "a drop was logged";
      // The other account, once signed in, the same.
      ok("auth_sign_out", ipc::Json::object());
      sign_in(current_account_ == 0 ? kBob : std::string(kAda));
      current_account_ = 1 - current_account_;
    }
    return std::nullopt;
  }

 public:
  static std::string& logged_() {
    static std::string text;
    return text;
  }

 private:
  const Plan& plan_;
  db::testing::TempFolder dir_;
  db::Db db_ = db::testing::open_in(dir_);
  settings::Settings settings_{dir_.root() / "config"};
  api::test::Account account_;
  api::test::EventLogService service_;
  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<DictionarySync> dict_;
  std::shared_ptr<SnippetSync> snippets_;
  std::unique_ptr<ipc::test::RunningShell> shell_;
  std::vector<runtime::TaskHandle> loops_;

  std::mutex entries_mutex_;
  std::map<std::string, Entry> entries_;
  std::string pending_text_;
  bool pending_local_ = false;
  std::string pending_account_;
  int texts_ = 0;
  int made_ = 0;
  std::string current_;
  int current_account_ = 0;  // 0: Ada, 1: Bob
  std::vector<std::string> failures_;

  Checker checker_;
  Fault fault_ = Fault::TakeAll;
  int out_status_ = 500;
  std::set<std::string> chosen_;
  bool choosing_ = false;
  bool taken_once_ = false;
  std::map<std::pair<std::string, std::string>, std::map<std::string, bool>> holds_;  // what the service holds
};

std::optional<uint64_t> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::strtoull(value, nullptr, 10);
}

class SyncModel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Warn)},
                          &ModelRun::logged_());
  }
  void TearDown() override { log::install_for_test(log::Options{.colour = false}); }
};

// Each shard runs every kShards-th seed; NUVEK_SYNC_MODEL_SEED runs one seed in the first shard only.
TEST_P(SyncModel, TheOutboxConvergesUnderEveryFailurePattern) {
  std::vector<uint64_t> seeds;
  if (auto one = env_number("NUVEK_SYNC_MODEL_SEED")) {
    if (GetParam() == 0) seeds.push_back(*one);
  } else {
    const uint64_t count = env_number("NUVEK_SYNC_MODEL_SEEDS").value_or(kDefaultSeeds);
    for (uint64_t s = static_cast<uint64_t>(GetParam()); s < count; s += kShards) seeds.push_back(s);
  }
  for (const uint64_t seed : seeds) {
    const Plan plan = draw_plan(seed);
    ModelRun::logged_().clear();
    std::optional<std::string> failed;
    {
      ModelRun run(plan);
      failed = run.run();
    }
    if (failed) {
      ADD_FAILURE() << *failed << "\n" << plan.describe() << "log:\n" << ModelRun::logged_().substr(0, 4000);
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, SyncModel, ::testing::Range(0, kShards));

}  // namespace
}  // namespace nuvek::sync::test
