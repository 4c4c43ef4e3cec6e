#include "auth/session.hpp"

#include "log/log.hpp"

#include <mutex>

namespace nuvek::auth {

Session::Session() : inner_(std::make_shared<Inner>()) {}

SessionData Session::snapshot() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->data;
}

std::optional<std::string> Session::token() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->data.token;
}

void Session::set(SessionData data) {
  std::unique_lock lock(inner_->mutex);
  inner_->data = std::move(data);
}

void Session::clear() {
  std::unique_lock lock(inner_->mutex);
  inner_->data = SessionData{};
}

bool Session::signed_in() const { return token().has_value(); }

void Session::set_auth_lost_handler(const std::shared_ptr<AuthLostHandler>& handler) {
  std::unique_lock lock(inner_->mutex);
  inner_->handler = handler;
}

void Session::notify_auth_lost() const {
  std::shared_ptr<AuthLostHandler> handler;
  {
    std::shared_lock lock(inner_->mutex);
    handler = inner_->handler.lock();
  }
  // Outside the lock: the handler clears the session, which takes the write lock.
  if (handler) handler->on_auth_lost();
}

void AuthManager::on_auth_lost() {
  session_.clear();
  log::info("nuvek_core::auth::manager", "auth lost: session cleared");
}

void register_auth_manager(Session& session, const std::shared_ptr<AuthManager>& manager) {
  session.set_auth_lost_handler(manager);
}

}  // namespace nuvek::auth
