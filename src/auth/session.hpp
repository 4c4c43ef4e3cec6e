// The signed-in user's session, shared by every client of the maker's service, and the sign-in service that
// clears it when the service stops accepting it.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace nuvek::auth {

struct SessionData {
  std::optional<std::string> token;
  std::optional<std::string> expires_at;  // RFC 3339
  std::optional<std::string> email;
  std::optional<std::string> provider;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

class AuthLostHandler {
 public:
  virtual ~AuthLostHandler() = default;
  virtual void on_auth_lost() = 0;
};

// A cheap shared handle: every copy sees the same session.
class Session {
 public:
  Session();

  SessionData snapshot() const;
  std::optional<std::string> token() const;
  void set(SessionData data);
  void clear();
  bool signed_in() const;

  // Replaces the handler run when the session is no longer accepted. The session keeps only a weak reference:
  // the handler (the sign-in service) itself holds the session, and a strong one would make a cycle.
  void set_auth_lost_handler(const std::shared_ptr<AuthLostHandler>& handler);
  // Runs the handler, when one is registered and alive.
  void notify_auth_lost() const;

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    SessionData data;
    std::weak_ptr<AuthLostHandler> handler;
  };
  std::shared_ptr<Inner> inner_;
};

// How a client of the maker's service reads the session.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::optional<std::string> token() const = 0;
  virtual bool is_valid() const = 0;
  virtual void on_unauthorized() const = 0;
};

class SessionTokenSource final : public TokenSource {
 public:
  explicit SessionTokenSource(Session session) : session_(std::move(session)) {}
  std::optional<std::string> token() const override { return session_.token(); }
  bool is_valid() const override { return session_.token().has_value(); }
  void on_unauthorized() const override { session_.notify_auth_lost(); }

 private:
  Session session_;
};

// The sign-in and sign-out service. Signing in arrives with the account features; for now it owns clearing the
// session when the service rejects it.
class AuthManager final : public AuthLostHandler {
 public:
  explicit AuthManager(Session session) : session_(std::move(session)) {}
  void on_auth_lost() override;
  const Session& session() const { return session_; }

 private:
  Session session_;
};

void register_auth_manager(Session& session, const std::shared_ptr<AuthManager>& manager);

}  // namespace nuvek::auth
