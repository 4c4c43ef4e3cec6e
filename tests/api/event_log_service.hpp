// A stand-in for the service's two event logs on 127.0.0.1, as the synchronisation sees them: a POST to
// "/v1/dictionary/events" or "/v1/snippets/events" records its events in the log of the account the bearer token
// names and answers {"applied", "last_event_id"}; a GET with "?since_id=N" replays that account's events after N,
// in order, each with the "event_id" and "timestamp" the service gave it. The e-mail sign-in answers too
// ("/v1/auth/email/login"): any password signs in, with the token "tok-" and the address folded to lower case,
// so the same account is reached however its address is typed. A refusal hook can answer a request instead (a
// 413 for a batch that is too large, a 503 with a long body), a request can be held until the test lets it go,
// and every request is recorded.
#pragma once

#include "service_test_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::api::test {

class EventLogService {
 public:
  // Answers a request in the service's place, or gives none to let the logs answer it.
  using Refusal = std::function<std::optional<Answer>(const Seen& request, const nlohmann::json& body)>;

  EventLogService();
  ~EventLogService();
  EventLogService(const EventLogService&) = delete;
  EventLogService& operator=(const EventLogService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:port"
  void refuse(Refusal refusal);
  // Holds the requests `which` chooses, once they have arrived and been recorded, until `release`; they are then
  // answered as the refusal hook and the logs answer at that moment. `release` also ends the choosing, and the
  // service releases whatever it holds when it stops.
  void hold(std::function<bool(const Seen& request)> which);
  size_t holding() const;  // requests held now
  void release();

  // The account's recorded events of a collection ("dictionary" or "snippets"), oldest first.
  nlohmann::json events(const std::string& account, const std::string& collection) const;
  // What the account's log holds now: for every id whose last event is not a "delete", that event.
  std::map<std::string, nlohmann::json> live(const std::string& account, const std::string& collection) const;
  // Records events as another device of the account would send them.
  void record(const std::string& account, const std::string& collection, const nlohmann::json& events);
  std::vector<Seen> requests() const;
  // The events of every POST to a collection's log that the logs took, one list per request.
  std::vector<nlohmann::json> accepted_batches(const std::string& collection) const;

  // The token the sign-in gives the account of `email`.
  static std::string token_for(const std::string& email);

 private:
  struct State;
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace nuvek::api::test
