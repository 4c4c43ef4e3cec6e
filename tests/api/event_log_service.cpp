/*
 * Runs a small HTTP service on a loopback port that keeps an event log per account and collection
 * in memory. One handler takes the GET and POST requests: it records the request, may hold it
 * until release(), may let the refusal answer it, and only then does login, append or read. The
 * handler runs on the server's threads while a test calls the public methods, and both meet in
 * State under its one mutex.
 */
#include "event_log_service.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nuvek::api::test {

using Json = nlohmann::json;

struct EventLogService::State {
  mutable std::mutex mutex;
  Refusal refusal;
  std::condition_variable released;
  std::function<bool(const Seen&)> hold;
  // Counts the calls of release(). A held request waits for the number to change, so a spurious
  // wake-up does not let it go.
  uint64_t releases = 0;
  size_t holding = 0;
  // Shared by all logs, so ids rise across the whole service and a single log can have gaps.
  int64_t next_event_id = 1;
  std::map<std::pair<std::string, std::string>, Json> logs;  // (account, collection) -> array of events
  std::vector<Seen> requests;
  std::map<std::string, std::vector<Json>> accepted;  // collection -> batches

  // The caller must hold the mutex. An unknown pair gets an empty array, so a log never written
  // reads as [].
  Json& log(const std::string& account, const std::string& collection) {
    auto [it, fresh] = logs.try_emplace({account, collection}, Json::array());
    return it->second;
  }
  // Returns the last id given out: with next_event_id at 5, three events get 5, 6 and 7 and the
  // result is 7. An event_id set by the sender is overwritten in the copy.
  int64_t append(const std::string& account, const std::string& collection, const Json& events) {
    Json& into = log(account, collection);
    for (Json e : events) {
      e["event_id"] = next_event_id++;
      e["timestamp"] = "2026-12-17T08:00:00Z";
      into.push_back(std::move(e));
    }
    return next_event_id - 1;
  }
};

struct EventLogService::Server {
  httplib::Server http;
  int port = 0;
  std::thread thread;
};

namespace event_log {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "/v1/dictionary/events" -> "dictionary"; anything else -> "".
std::string collection_of(const std::string& path) {
  if (path == "/v1/dictionary/events") return "dictionary";
  if (path == "/v1/snippets/events") return "snippets";
  return {};
}

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace event_log

// The token carries the account: "Ada" gives "tok-ada", and the handler cuts off "tok-" to get the
// log's key, so accounts are looked up in lower case.
std::string EventLogService::token_for(const std::string& email) { return "tok-" + event_log::lower(email); }

EventLogService::EventLogService() : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  auto state = state_;
  auto handle = [state](const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.method, req.target, {req.params.begin(), req.params.end()}, {}, req.body};
    for (const auto& [k, v] : req.headers) seen.headers.emplace_back(event_log::lower(k), v);
    // With exceptions off, malformed JSON gives a discarded value, which fails the is_object()
    // checks below and ends in a 400.
    const Json body = req.body.empty() ? Json() : Json::parse(req.body, nullptr, false);
    Refusal refusal;
    {
      std::unique_lock lock(state->mutex);
      state->requests.push_back(seen);
      // The predicate runs under the mutex, so it must not call the service's own methods. The
      // wait gives the mutex up, so other requests and release() get through meanwhile.
      if (state->hold && state->hold(seen)) {
        const uint64_t release = state->releases;
        ++state->holding;
        state->released.wait(lock, [&] { return state->releases != release; });
        --state->holding;
      }
      // Read after the wait, so a refusal set while the request was held still applies to it. The
      // copy lets it run without the mutex.
      refusal = state->refusal;
    }
    if (refusal) {
      if (auto answer = refusal(seen, body)) {
        res.status = answer->status;
        res.set_content(answer->body, answer->content_type.c_str());
        return;
      }
    }
    if (req.method == "POST" && req.path == "/v1/auth/email/login") {
      if (!body.is_object() || !body.contains("email") || !body["email"].is_string())
        return event_log::answer_json(res, 400, {{"error", {{"code", "bad_request"}}}});
      return event_log::answer_json(
          res, 200,
          {{"session_token", token_for(body["email"].get<std::string>())}, {"expires_at", "2099-01-01T00:00:00Z"}});
    }
    const std::string collection = event_log::collection_of(req.path);
    const auto bearer = seen.header("authorization");
    if (collection.empty()) return event_log::answer_json(res, 404, {{"error", {{"code", "not_found"}}}});
    if (!bearer || !bearer->starts_with("Bearer tok-")) return event_log::answer_json(res, 401, Json::object());
    const std::string account = bearer->substr(std::string_view("Bearer tok-").size());

    std::lock_guard lock(state->mutex);
    if (req.method == "POST") {
      if (!body.is_object() || !body.contains("events") || !body["events"].is_array())
        return event_log::answer_json(res, 400, {{"error", {{"code", "bad_request"}}}});
      const int64_t last = state->append(account, collection, body["events"]);
      // Batches are kept as sent, without ids and timestamps, and for all accounts together.
      state->accepted[collection].push_back(body["events"]);
      return event_log::answer_json(res, 200, {{"applied", body["events"].size()}, {"last_event_id", last}});
    }
    int64_t since = 0;
    if (req.has_param("since_id")) since = std::stoll(req.get_param_value("since_id"));
    Json page = Json::array();
    // Starting from since, an empty page gives the reader its own position back. With ids 1, 3 and
    // 4 and since_id=1, the page holds 3 and 4 and last is 4.
    int64_t last = since;
    for (const auto& e : state->log(account, collection)) {
      if (e["event_id"].get<int64_t>() <= since) continue;
      page.push_back(e);
      last = e["event_id"].get<int64_t>();
    }
    event_log::answer_json(res, 200, {{"events", page}, {"last_event_id", last}, {"has_more", false}});
  };
  server_->http.Get(".*", handle);
  server_->http.Post(".*", handle);
  // Binding before the thread starts makes the port known; the loop below then waits up to 2500 ×
  // 2 ms, about 5 s, for listening to begin.
  server_->port = server_->http.bind_to_any_port("127.0.0.1");
  if (server_->port <= 0) throw std::runtime_error("event log service: cannot bind");
  server_->thread = std::thread([s = &server_->http] { s->listen_after_bind(); });
  for (int i = 0; i < 2500 && !server_->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

EventLogService::~EventLogService() {
  // A handler still held would not return and join() would block, so the release comes first.
  release();
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::string EventLogService::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port); }

void EventLogService::refuse(Refusal refusal) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = std::move(refusal);
}

void EventLogService::hold(std::function<bool(const Seen&)> which) {
  std::lock_guard lock(state_->mutex);
  state_->hold = std::move(which);
}

size_t EventLogService::holding() const {
  std::lock_guard lock(state_->mutex);
  return state_->holding;
}

void EventLogService::release() {
  std::lock_guard lock(state_->mutex);
  // Clearing the predicate lets later requests pass; the new count frees those already waiting.
  state_->hold = {};
  ++state_->releases;
  state_->released.notify_all();
}

Json EventLogService::events(const std::string& account, const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  return state_->log(account, collection);
}

std::map<std::string, Json> EventLogService::live(const std::string& account, const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  std::map<std::string, Json> out;
  // Replays the log in order, so the last event of an id decides: a delete removes it, and a later
  // event brings it back.
  for (const auto& e : state_->log(account, collection)) {
    const auto id = e.at("id").get<std::string>();
    if (e.at("op") == "delete")
      out.erase(id);
    else
      out[id] = e;
  }
  return out;
}

// Adds events without a request, so neither requests() nor accepted_batches() shows them.
void EventLogService::record(const std::string& account, const std::string& collection, const Json& events) {
  std::lock_guard lock(state_->mutex);
  state_->append(account, collection, events);
}

std::vector<Seen> EventLogService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<Json> EventLogService::accepted_batches(const std::string& collection) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->accepted.find(collection);
  return it == state_->accepted.end() ? std::vector<Json>{} : it->second;
}

}  // namespace nuvek::api::test
