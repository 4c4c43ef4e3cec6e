/*
 * Holds the signed-in session in memory behind a reader-writer lock and keeps a matching record in
 * a credential store. Loading, saving and clearing finish their work on the store first and change
 * the memory only once that has succeeded. When a token is refused, the cleanup compares it with
 * the current one so that a newer sign-in is kept. Snapshots are copies, so callers work on them
 * without holding the lock.
 */
#include "auth/session.hpp"

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "strings/ascii.hpp"
#include "strings/white_space.hpp"

#include <array>
#include <mutex>

namespace nuvek::auth {

std::string fold_account_email(std::string_view email) { return strings::ascii_lower(email); }

std::optional<std::string> account_email(std::optional<std::string_view> email) {
  if (!email || strings::is_blank(*email)) return std::nullopt;
  return fold_account_email(*email);
}

Session::Session() : inner_(std::make_shared<Inner>()) {}

// The copy is made under the shared lock, so its fields all come from one record. It can be out of
// date as soon as the lock is released.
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

// The comparison and the clearing share one exclusive lock, so no set can slip in between and lose
// its new session. An absent token is unequal to any text, even an empty one, so a signed-out
// session gives false.
bool Session::clear_if_token(std::string_view token) {
  std::unique_lock lock(inner_->mutex);
  if (inner_->data.token != token) return false;
  inner_->data = SessionData{};
  return true;
}

// Tells only whether a token is held; it says nothing about expiry, which is_authenticated checks.
bool Session::signed_in() const { return token().has_value(); }

// Only a weak reference is kept, so the session does not keep the handler alive and its owner has
// to. A later call replaces the earlier handler.
void Session::set_auth_lost_handler(const std::shared_ptr<AuthLostHandler>& handler) {
  std::unique_lock lock(inner_->mutex);
  inner_->handler = handler;
}

void Session::notify_auth_lost(std::string_view refused_token) const {
  std::shared_ptr<AuthLostHandler> handler;
  {
    std::shared_lock lock(inner_->mutex);
    // Yields null when no handler was set or it has been destroyed, and the notice is then
    // dropped. Otherwise the local pointer keeps the handler alive during the call.
    handler = inner_->handler.lock();
  }
  // Outside the lock: the handler clears the session, which takes the write lock.
  if (handler) handler->on_auth_lost(refused_token);
}

// Needs a token and an expiry that lies strictly ahead, so at the very moment of expiry the
// session no longer counts as authenticated.
bool is_authenticated(const SessionData& data, UtcTime now) {
  return data.token && data.expires_at && now < *data.expires_at;
}

std::string SessionError::text() const {
  switch (kind) {
    case Kind::Keychain: return "keychain: keyring: " + detail;
    case Kind::ParseExpiresAt: return "parse expires_at: " + detail;
  }
  return detail;
}

namespace {

// The entries in the order they are read and deleted.
constexpr std::array<std::string_view, 6> kAccounts = {kTokenAccount,    kExpiresAccount,   kEmailAccount,
                                                       kProviderAccount, kFirstNameAccount, kLastNameAccount};

SessionError keychain(std::string store_error) { return {SessionError::Kind::Keychain, std::move(store_error)}; }

std::expected<UtcTime, SessionError> parse_expiry(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::unexpected(SessionError{SessionError::Kind::ParseExpiresAt, parsed.error()});
  return *parsed;
}

std::expected<void, SessionError> set_entry(platform::CredentialStore& store, std::string_view account,
                                            std::string_view value) {
  if (auto ok = store.set(kSessionService, account, value); !ok) return std::unexpected(keychain(ok.error()));
  return {};
}

// Writes the value when there is one; deletes the entry otherwise, so an earlier user's value does not survive.
std::expected<void, SessionError> put_or_delete(platform::CredentialStore& store, std::string_view account,
                                                std::optional<std::string_view> value) {
  if (value) return set_entry(store, account, *value);
  if (auto ok = store.remove(kSessionService, account); !ok) return std::unexpected(keychain(ok.error()));
  return {};
}

// Copies the text so that the stored session does not depend on the caller's buffers.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// Everything is read and parsed before the session is touched, so a store error or an unreadable
// expiry leaves the session in memory as it was.
std::expected<void, SessionError> load_session(Session& session, const platform::CredentialStore& store) {
  // Each slot matches the entry of kAccounts with the same index: 0 is the token, 1 the expiry, 2
  // the email, then provider, first name and last name. Reordering that array means changing the
  // indices below too.
  std::array<std::optional<std::string>, kAccounts.size()> values;
  for (std::size_t i = 0; i < kAccounts.size(); ++i) {
    auto read = store.get(kSessionService, kAccounts[i]);
    if (!read) return std::unexpected(keychain(read.error()));
    values[i] = std::move(*read);
  }
  std::optional<UtcTime> expires;
  if (values[1]) {
    auto parsed = parse_expiry(*values[1]);
    if (!parsed) return std::unexpected(parsed.error());
    expires = *parsed;
  }
  session.set(SessionData{.token = std::move(values[0]),
                          .expires_at = expires,
                          .email = account_email(values[2]),
                          .provider = std::move(values[3]),
                          .first_name = std::move(values[4]),
                          .last_name = std::move(values[5])});
  return {};
}

std::expected<void, SessionError> save_session(Session& session, platform::CredentialStore& store,
                                               std::string_view token, std::string_view expires_at,
                                               std::optional<std::string_view> email, std::string_view provider,
                                               std::optional<std::string_view> first_name,
                                               std::optional<std::string_view> last_name) {
  // The whole record is checked before anything is written: a reply with a bad expiry must not overwrite a good
  // stored session with one that can never be loaded again.
  auto expires = parse_expiry(expires_at);
  if (!expires) return std::unexpected(expires.error());
  const std::optional<std::string> account = account_email(email);
  // Each step runs only when the one before succeeded.
  std::expected<void, SessionError> written = set_entry(store, kTokenAccount, token);
  // The expiry is stored as the text received, which parse_expiry has just accepted, so
  // load_session can parse it again.
  if (written) written = set_entry(store, kExpiresAccount, expires_at);
  if (written) written = set_entry(store, kProviderAccount, provider);
  if (written) written = put_or_delete(store, kEmailAccount, account);
  if (written) written = put_or_delete(store, kFirstNameAccount, first_name);
  if (written) written = put_or_delete(store, kLastNameAccount, last_name);
  // The session in memory is replaced only when every write has succeeded, so a store failure
  // leaves the previous one in use.
  if (!written) return written;
  session.set(SessionData{.token = std::string(token),
                          .expires_at = *expires,
                          .email = account,
                          .provider = std::string(provider),
                          .first_name = owned(first_name),
                          .last_name = owned(last_name)});
  return {};
}

// Stops at the first removal that fails and keeps the session in memory, so the caller learns of
// the failure while still signed in.
std::expected<void, SessionError> clear_session(Session& session, platform::CredentialStore& store) {
  for (auto account : kAccounts) {
    if (auto ok = store.remove(kSessionService, account); !ok) return std::unexpected(keychain(ok.error()));
  }
  session.clear();
  return {};
}

// The result is true when the refused session is gone, false when another session is current and
// was left in memory, and an error when an entry could not be deleted, in which case the memory is
// untouched.
std::expected<bool, SessionError> clear_refused_session(Session& session, platform::CredentialStore& store,
                                                        std::string_view refused_token) {
  // A session that has replaced the refused one stays; one already cleared (two refusals at once) is cleared
  // again, which finds nothing left to delete.
  if (auto current = session.token(); current && *current != refused_token) return false;
  for (auto account : kAccounts) {
    if (auto ok = store.remove(kSessionService, account); !ok) return std::unexpected(keychain(ok.error()));
  }
  // A sign-in that finished while the entries were deleted keeps its record.
  if (!session.token()) return true;
  // The token is compared again under the exclusive lock, since a sign-in may have replaced it
  // after the check above; the result is then false.
  return session.clear_if_token(refused_token);
}

// The time is a parameter, so the result depends on the arguments alone. User details are filled
// in even when the session has expired, and the expiry is written in UTC whatever offset it was
// received with.
AuthSnapshot snapshot_of(const SessionData& data, UtcTime now) {
  return AuthSnapshot{
      .is_authenticated = is_authenticated(data, now),
      .user = UserInfo{.email = data.email,
                       .provider = data.provider,
                       .first_name = data.first_name,
                       .last_name = data.last_name},
      .expires_at = data.expires_at ? std::optional<std::string>(format_rfc3339_utc(*data.expires_at)) : std::nullopt,
  };
}

AuthSnapshot session_snapshot(const Session& session) { return snapshot_of(session.snapshot(), UtcTime::now()); }

nlohmann::ordered_json to_json(const AuthSnapshot& snapshot) { return boundary::write(snapshot); }

void AuthManager::on_auth_lost(std::string_view refused_token) {
  constexpr std::string_view kTarget = "nuvek_core::auth::manager";
  if (!store_) {
    // Without a store only the memory is cleared. A session that holds no token already counts as
    // cleared, so a second notice for the same token logs the same outcome.
    if (!session_.token() || session_.clear_if_token(refused_token))
      log::info(kTarget, "auth lost: session cleared");
    else
      log::debug(kTarget, "auth lost for a session that is no longer current; nothing cleared");
    return;
  }
  auto cleared = clear_refused_session(session_, *store_, refused_token);
  // The handler returns nothing, so a failed cleanup can only be logged; the session in memory is
  // then still set.
  if (!cleared) {
    log::warn(kTarget, "auth lost cleanup failed: session: {}", cleared.error().text());
    return;
  }
  if (*cleared)
    log::info(kTarget, "auth lost: session cleared");
  else
    log::debug(kTarget, "auth lost for a session that is no longer current; nothing cleared");
}

// The arguments are taken by value because the coroutine may resume after the caller's own
// variables are gone. With no token source there is nobody to tell and it returns at once.
boost::asio::awaitable<void> report_unauthorized(std::shared_ptr<const TokenSource> tokens, std::string refused_token,
                                                 boost::asio::any_io_executor blocking) {
  if (!tokens) co_return;
  // The closure owns the token source and the refused token, so both stay valid while it runs on
  // the blocking executor.
  auto report = [tokens, refused = std::move(refused_token)] { tokens->on_unauthorized(refused); };
  auto reporting = runtime::on_blocking(std::move(blocking), std::move(report));
  co_await std::move(reporting);
}

// The caller must go on holding the manager, or later refusals will find no handler.
void register_auth_manager(Session& session, const std::shared_ptr<AuthManager>& manager) {
  session.set_auth_lost_handler(manager);
}

}  // namespace nuvek::auth
