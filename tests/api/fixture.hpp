// A signed-in session over a stand-in service, with the client every test of this area talks through.
#pragma once

#include "api/api.hpp"
#include "auth/session.hpp"
#include "runtime/runtime.hpp"
#include "service_test_server.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace nuvek::api::test {

inline auth::UtcTime in(std::chrono::seconds from_now) {
  return auth::UtcTime::from(std::chrono::system_clock::now() + from_now);
}

// What start-up wires together: the session, the sign-in service that clears it when the service refuses
// it, and the token source every client reads.
struct Account {
  auth::Session session;
  std::shared_ptr<auth::AuthManager> manager = std::make_shared<auth::AuthManager>(session);
  std::shared_ptr<auth::SessionTokenSource> tokens = std::make_shared<auth::SessionTokenSource>(session);

  Account() { auth::register_auth_manager(session, manager); }
  void sign_in(std::string token = "tok-1", std::chrono::seconds valid_for = std::chrono::hours(1)) {
    auth::SessionData data;
    data.token = std::move(token);
    data.expires_at = in(valid_for);
    data.email = "ada@example.com";
    session.set(std::move(data));
  }
};

inline ApiClient client_for(const std::string& base_url, const Account& account, runtime::Runtime& rt,
                            std::chrono::milliseconds request_timeout = std::chrono::seconds(60)) {
  ApiClientOptions options{.base_url = base_url, .blocking = rt.blocking_executor()};
  options.http.request_timeout = request_timeout;
  return ApiClient(account.tokens, std::move(options));
}

// Waits for something another thread does; a synchronisation aid, not a timing check.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace nuvek::api::test
