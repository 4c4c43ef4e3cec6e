// The signed-in user's session, shared by every client of the maker's service, its persistence in the system's
// credential store, and the sign-in service that clears it when the service stops accepting it.
#pragma once

#include "boundary/declare.hpp"
#include "platform/credentials.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace nuvek::auth {

// A UTC instant to the nanosecond. Whole seconds in 64 bits, so far-off expiries ("9999-12-31T23:59:59Z")
// stay representable, which a 64-bit nanosecond count is not.
struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 ... 999'999'999
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
  static UtcTime from(std::chrono::system_clock::time_point t);
  static UtcTime now() { return from(std::chrono::system_clock::now()); }
};

// RFC 3339 date-time ("2031-05-06T07:08:09.5+02:00"; the separator may also be "t" or a blank, the fraction is
// optional, any offset or "Z"), converted to UTC. The error is a short reason.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);
// RFC 3339 in UTC: "+00:00", seconds always, a fraction of 3, 6 or 9 digits only when not zero.
std::string format_rfc3339_utc(UtcTime t);

struct SessionData {
  std::optional<std::string> token;
  std::optional<UtcTime> expires_at;
  std::optional<std::string> email;
  std::optional<std::string> provider;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

// The account an e-mail address names, as it is stored and compared: its ASCII letters lower-cased
// ("Ada@Example.com" and "ada@example.com" are one account), every other byte as it is, so that SQLite's lower()
// folds stored ids the same way.
std::string fold_account_email(std::string_view email);
// The address as the session keeps it and every reader names the account by: folded; none for an absent, empty
// or blank address, which names no account.
std::optional<std::string> account_email(std::optional<std::string_view> email);

// A token and an expiry are held, and `now` is strictly before the expiry.
bool is_authenticated(const SessionData& data, UtcTime now);

class AuthLostHandler {
 public:
  virtual ~AuthLostHandler() = default;
  // The service refused `refused_token`. A reply that comes late may name the token of an earlier session, which
  // must not sign out the session that has replaced it.
  virtual void on_auth_lost(std::string_view refused_token) = 0;
};

// A cheap shared handle: every copy sees the same session.
class Session {
 public:
  Session();

  SessionData snapshot() const;
  std::optional<std::string> token() const;
  void set(SessionData data);
  void clear();
  // Empties the record only while it still holds `token`; true when it did.
  bool clear_if_token(std::string_view token);
  bool signed_in() const;

  // Replaces the handler run when the session is no longer accepted. The session keeps only a weak reference:
  // the handler (the sign-in service) itself holds the session, and a strong one would make a cycle.
  void set_auth_lost_handler(const std::shared_ptr<AuthLostHandler>& handler);
  // Runs the handler with the refused token, when one is registered and alive.
  void notify_auth_lost(std::string_view refused_token) const;

 private:
  struct Inner {
    mutable std::shared_mutex mutex;
    SessionData data;
    std::weak_ptr<AuthLostHandler> handler;
  };
  std::shared_ptr<Inner> inner_;
};

// Persistence: one credential entry per field under this service name.
inline constexpr std::string_view kSessionService = "app.nuvek.windows";
inline constexpr std::string_view kTokenAccount = "nuvek_session_token";
inline constexpr std::string_view kExpiresAccount = "nuvek_session_expires";
inline constexpr std::string_view kEmailAccount = "nuvek_user_email";
inline constexpr std::string_view kProviderAccount = "nuvek_auth_provider";
inline constexpr std::string_view kFirstNameAccount = "nuvek_first_name";
inline constexpr std::string_view kLastNameAccount = "nuvek_last_name";

struct SessionError {
  enum class Kind { Keychain, ParseExpiresAt };
  Kind kind;
  std::string detail;  // the store's error text, or the date-time parser's message
  // "keychain: keyring: <store text>" or "parse expires_at: <message>".
  std::string text() const;
};

// Restores the record from the store. A missing entry is an absent field; the e-mail address is kept as
// `account_email` gives it, so a session saved before addresses were folded names the folded account; the expiry
// is not checked against the clock. On failure the record is untouched.
std::expected<void, SessionError> load_session(Session& session, const platform::CredentialStore& store);
// Checks the expiry (an unparseable one writes nothing), writes token, expiry and provider, writes or deletes
// e-mail (as `account_email` gives it, whichever sign-in named it) and names, then replaces the record. The
// entries written before a store failure stay written; the record changes only on success.
std::expected<void, SessionError> save_session(Session& session, platform::CredentialStore& store,
                                               std::string_view token, std::string_view expires_at,
                                               std::optional<std::string_view> email, std::string_view provider,
                                               std::optional<std::string_view> first_name,
                                               std::optional<std::string_view> last_name);
// Deletes the entries, then empties the record (left as it is when a deletion fails).
std::expected<void, SessionError> clear_session(Session& session, platform::CredentialStore& store);
// The same for a session the service refused: a record that holds another token (a newer sign-in) is left with
// its entries, and the record is emptied only if it still holds `refused_token` once the entries are gone. True
// when no session is left.
std::expected<bool, SessionError> clear_refused_session(Session& session, platform::CredentialStore& store,
                                                        std::string_view refused_token);

struct UserInfo {
  std::optional<std::string> email;
  std::optional<std::string> provider;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

struct AuthSnapshot {
  bool is_authenticated = false;
  UserInfo user;
  std::optional<std::string> expires_at;  // RFC 3339 in UTC
};

// The four profile fields, in order, of any record that has them: the session's user here, the service's profile
// (`api::Me`) there. Both records are built from this one list and stay two entries of their own.
template <class Profile>
constexpr auto profile_fields() {
  return boundary::fields(boundary::field(&Profile::email, "email"), boundary::field(&Profile::provider, "provider"),
                          boundary::field(&Profile::first_name, "first_name"),
                          boundary::field(&Profile::last_name, "last_name"));
}

inline auto declaration(boundary::Tag<UserInfo>) {
  return boundary::record(
      "UserInfo", "nuvek_core::auth::session", profile_fields<UserInfo>(),
      {.documentation = " Loose user metadata sourced from the server's OAuth callback. All fields\n"
                        " optional because the server is allowed to omit name fields (Apple often\n"
                        " withholds `email` on subsequent sign-ins)."});
}
inline auto declaration(boundary::Tag<AuthSnapshot>) {
  return boundary::record(
      "AuthSnapshot", "nuvek_core::auth::session",
      boundary::fields(boundary::field(&AuthSnapshot::is_authenticated, "is_authenticated"),
                       boundary::field(&AuthSnapshot::user, "user"),
                       boundary::field(&AuthSnapshot::expires_at, "expires_at")),
      {.documentation = " Public-facing auth state passed to the frontend via IPC (T14).\n"
                        "\n"
                        " `expires_at` is exposed as an RFC 3339 string rather than a date-time value:\n"
                        " the type-binding exporter has no description of date-time values, and the\n"
                        " bindings should derive cleanly. The frontend can parse it into a `Date`\n"
                        " when it needs one."});
}

AuthSnapshot session_snapshot(const Session& session);
AuthSnapshot snapshot_of(const SessionData& data, UtcTime now);
// {"is_authenticated":…,"user":{"email":…,"provider":…,"first_name":…,"last_name":…},"expires_at":…}
nlohmann::ordered_json to_json(const AuthSnapshot& snapshot);

// How a client of the maker's service reads the session.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::optional<std::string> token() const = 0;
  virtual bool is_valid() const = 0;
  // The service answered 401 to a request that carried `refused_token`. It may block (the handler deletes
  // credential entries): callers on the runtime run it on the blocking pool.
  virtual void on_unauthorized(std::string_view refused_token) const = 0;
};

// Reports the refusal of `refused_token` to `tokens` from a task of the runtime: on `blocking` (the runtime's
// blocking pool), since the handler waits on the credential store; inline when `blocking` is none.
boost::asio::awaitable<void> report_unauthorized(std::shared_ptr<const TokenSource> tokens, std::string refused_token,
                                                 boost::asio::any_io_executor blocking);

class SessionTokenSource final : public TokenSource {
 public:
  explicit SessionTokenSource(Session session) : session_(std::move(session)) {}
  std::optional<std::string> token() const override { return session_.token(); }
  bool is_valid() const override { return is_authenticated(session_.snapshot(), UtcTime::now()); }
  void on_unauthorized(std::string_view refused_token) const override { session_.notify_auth_lost(refused_token); }

 private:
  Session session_;
};

// The sign-in and sign-out service: the sign-in commands (auth/signin.hpp) save through it, sign-out and a
// session the service rejects clear through it. Without a store only the record is emptied.
class AuthManager final : public AuthLostHandler {
 public:
  explicit AuthManager(Session session, std::shared_ptr<platform::CredentialStore> store = {})
      : session_(std::move(session)), store_(std::move(store)) {}
  void on_auth_lost(std::string_view refused_token) override;
  const Session& session() const { return session_; }
  const std::shared_ptr<platform::CredentialStore>& store() const { return store_; }

 private:
  Session session_;
  std::shared_ptr<platform::CredentialStore> store_;
};

void register_auth_manager(Session& session, const std::shared_ptr<AuthManager>& manager);

}  // namespace nuvek::auth
