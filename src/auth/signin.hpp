// Signing in to the maker's service and signing out: e-mail and password, the verification e-mail sent again, and
// the browser sign-in (Google or Apple), which hands the user to the system browser and takes the session back on
// a short-lived listener on 127.0.0.1. Every sign-in ends in `save_session`; sign-out is `clear_session`.
//
// Secrets (the password, the session token) go to the service and to the credential store only: never into a log
// line, an error text or a command result.
#pragma once

#include "auth/session.hpp"
#include "platform/url_opener.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::settings {
class Settings;
}

namespace nuvek::auth {

namespace asio = boost::asio;

// The product token and version of the sign-in requests' User-Agent.
inline constexpr std::string_view kSignInUserAgent = "nuvek-desktop/3.0.0-dev.0";
// The platform the e-mail sign-in reports to the service.
inline constexpr std::string_view kEmailLoginPlatform = "windows";
// This desktop client's platform value, as the browser sign-in's start address and the cloud recogniser send it.
std::string_view desktop_platform();

// ---------------------------------------------------------------------------------------------------------------
// Errors

// The browser sign-in's failure.
struct OAuthError {
  enum class Kind : uint8_t { NoFreePort, Timeout, InvalidState, MissingToken, Opener, Http };
  Kind kind;
  std::string detail;  // Opener: the opener's text; Http: the receive error's text
  std::string text() const;
  bool operator==(const OAuthError&) const = default;
};

// The error of every sign-in command; `text()` is what the front-end shows.
struct AuthCommandError {
  enum class Kind : uint8_t { OAuth, Session, Settings, Message };
  Kind kind;
  std::string detail;  // the inner error's text, or the message itself
  // "oauth: …", "session: …", "settings: …", or the message unprefixed.
  std::string text() const;

  static AuthCommandError oauth(const OAuthError& e) { return {Kind::OAuth, e.text()}; }
  static AuthCommandError session(const SessionError& e) { return {Kind::Session, e.text()}; }
  static AuthCommandError settings(std::string store_text) { return {Kind::Settings, std::move(store_text)}; }
  static AuthCommandError message(std::string text) { return {Kind::Message, std::move(text)}; }
};

// ---------------------------------------------------------------------------------------------------------------
// E-mail sign-in

// The text of a refused e-mail request: "invalid_credentials" (401), "email_not_verified" or the service's
// message or code (403), "rate_limited" (429), otherwise "auth failed (HTTP {status}): {body}". What it quotes of
// the service's reply is bounded (`strings::bound_peer_text`).
std::string map_sign_in_error(uint16_t status, std::string_view body);

struct EmailLoginResponse {
  std::string session_token;
  std::string expires_at;
  std::optional<std::string> email;  // the account's address, when the service names it
};

// A 200 answer of "/v1/auth/email/login": "decode: the reply is not JSON", "decode: duplicate field `…`" (a key
// named twice anywhere), "decode: missing field `…`", "decode: field `…` must be a string, found a number".
std::expected<EmailLoginResponse, std::string> read_login_response(std::string_view body);

// Where the sign-in requests go: the service's base address (no trailing slash), and for a private deployment or
// tests an extra certificate authority (PEM file).
// The browser sign-in's listener and wait are set here too.
struct SignInOptions {
  std::string base_url;
  std::optional<std::string> ca_file;
  // The browser sign-in's listener takes the first of these ports it can bind on 127.0.0.1, in ascending order.
  uint16_t first_port = 49200;
  uint16_t last_port = 49300;
  // How long it waits for the browser, counted from the start of the wait, read on this clock (the real one
  // when absent).
  std::chrono::seconds wait_limit{120};
  std::shared_ptr<runtime::Clock> clock;
  // Where the browser sign-in stores the session it received (the runtime's blocking pool, since the credential
  // store blocks); none: on the calling thread.
  asio::any_io_executor blocking;
};

// The sign-in client: its HTTP client is built once, on the first request, and shared by every request after it.
// Requests carry no session token. The password only travels over https, or in clear to this machine itself.
class SignInService {
 public:
  explicit SignInService(SignInOptions options);
  const SignInOptions& options() const;

  // POST "/v1/auth/email/login". Success is exactly status 200 with a body that holds both members.
  asio::awaitable<std::expected<EmailLoginResponse, std::string>> email_login(asio::any_io_executor blocking,
                                                                              std::string email, std::string password,
                                                                              std::string device_id) const;
  // POST "/v1/auth/email/resend-verification"; status 200 succeeds whatever the body holds.
  asio::awaitable<std::expected<void, std::string>> email_resend_verification(asio::any_io_executor blocking,
                                                                              std::string email) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// "auth_sign_in_email": the device id, the login request, then the session saved with the provider "email".
asio::awaitable<std::expected<AuthSnapshot, AuthCommandError>> sign_in_email(const AuthManager& manager,
                                                                             const settings::Settings& settings,
                                                                             const SignInService& service,
                                                                             asio::any_io_executor blocking,
                                                                             std::string email, std::string password);

// "auth_sign_out": clears the stored and the in-memory session; contacts no server.
std::expected<void, AuthCommandError> sign_out(const AuthManager& manager);

// ---------------------------------------------------------------------------------------------------------------
// Browser sign-in

enum class OAuthProvider : uint8_t { Google, Apple };
// "google" or "apple".
std::string_view provider_text(OAuthProvider provider);

// What the browser brings back, besides the state.
struct OAuthCallback {
  std::string session_token;
  std::optional<std::string> expires_at;
  std::optional<std::string> email;
  std::optional<std::string> provider;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};

// base + "/v1/auth/desktop/start?provider=…&state=…&platform=…", the state percent-encoded.
std::string oauth_start_address(std::string_view base_url, OAuthProvider provider, std::string_view state);
// The whole HTML document of one result page around `message`.
std::string render_callback_page(std::string_view message);

// The whole browser sign-in: listener, state, browser, wait, then the session saved as the callback gave it.
asio::awaitable<std::expected<AuthSnapshot, AuthCommandError>> desktop_oauth_sign_in(const AuthManager& manager,
                                                                                     const settings::Settings& settings,
                                                                                     platform::UrlOpener& opener,
                                                                                     OAuthProvider provider,
                                                                                     const SignInOptions& options);

}  // namespace nuvek::auth
