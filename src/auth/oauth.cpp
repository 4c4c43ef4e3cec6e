/*
 * Signs a user in through the browser and stores the session that comes back.
 * desktop_oauth_sign_in binds a local listener, builds a state value, opens the start address and
 * hands listener and state to serve_oauth_callback. That coroutine turns each request target into
 * a query, splits it into decoded pairs and compares the returned state with the expected one. The
 * listener has to be bound first, because the state carries its port and the browser needs
 * something to call back. Failures travel as values that end up in an AuthCommandError, while
 * cancellation passes through as an exception.
 */
#include "auth/callback_listener_internal.hpp"
#include "auth/signin.hpp"
#include "auth/text_util_internal.hpp"

#include "log/log.hpp"
#include "net/url.hpp"
#include "platform/random.hpp"
#include "strings/ascii.hpp"
#include "strings/percent.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <exception>

namespace nuvek::auth {

namespace {

constexpr std::string_view kOauthTarget = "nuvek_core::auth::oauth";

constexpr std::string_view kSignedIn = "<h2>Signed in</h2><p>You can close this window and return to Nuvek.</p>";
constexpr std::string_view kMissingToken = "<h2>Sign-in failed</h2><p>Missing token. You can close this window.</p>";
constexpr std::string_view kInvalidState =
    "<h2>Sign-in failed</h2><p>Invalid state (possible CSRF). You can close this window.</p>";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kOauthPlainText = "text/plain; charset=UTF-8";

OAuthError oauth_error(OAuthError::Kind kind, std::string detail = {}) { return OAuthError{kind, std::move(detail)}; }

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so callers test for a
// negative result. For 'b' the sum is 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The parameter is unsigned so that bytes from 0x80 up compare as large numbers. As a signed char
// they would be negative and fall under the 0x20 test, which would refuse non-ASCII host names.
bool forbidden_host_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Takes the text between the brackets and judges its shape by counting groups and "::" runs.
// "2001:db8::1" has three groups and one compression and passes; "1:2:3" has three groups and no
// compression and fails.
bool valid_ipv6_literal(std::string_view inner) {
  if (inner.empty()) return false;
  size_t groups = 0, compressions = 0;
  bool saw_dot = false;
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == ':') {
      if (i + 1 < inner.size() && inner[i + 1] == ':') {
        ++compressions;
        ++i;
      }
      continue;
    }
    if (c == '.') {
      saw_dot = true;
      continue;
    }
    if (hex_value(c) < 0) return false;
    // A group starts at a hex digit that is first or follows a colon, so "db8" adds one group and
    // not three.
    if (i == 0 || inner[i - 1] == ':') ++groups;
  }
  if (compressions > 1) return false;
  return saw_dot || compressions == 1 || groups == 8;
}

// The host (and port) of an authority of a special scheme; false when the URL Standard would refuse it.
bool valid_special_authority(std::string_view authority) {
  // The last '@' ends the user information, so "a@b@host" leaves "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled before the search for a port, because the colons inside an IPv6 literal
  // would otherwise be taken for the port separator. After the closing bracket only nothing or a
  // colon with a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!valid_ipv6_literal(authority.substr(1, close - 1))) return false;
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    host = {};
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // all_of holds for an empty range, so "host:" passes as an authority without a port.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (!port.empty()) {
    // Leading zeros do not count towards the length: "00080" has its first other digit at index 3
    // and so two significant digits. More than five are refused before std::stoul runs, which
    // keeps the conversion from overflowing and throwing. "65536" has five digits and fails on the
    // value instead, and a port of zeros alone is accepted.
    auto digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stoul(std::string(port)) > 65535)) {
      return false;
    }
  }
  // The bracketed literal has been checked by now, and the host test below would refuse it for its
  // brackets and colons.
  if (!authority.empty() && authority.front() == '[') return true;
  if (host.empty()) return false;
  // The host is tested after decoding so that an escape cannot carry a forbidden character past
  // the check: "a%2Fb" becomes "a/b" and is refused for the slash.
  std::string decoded = strings::percent_decode(host);
  for (unsigned char c : decoded) {
    if (forbidden_host_code_point(c)) return false;
  }
  const std::string lower = strings::ascii_lower(decoded);
  // A host reported as ending in a number passes only when url_ipv4_address accepts it as well;
  // other names skip the address test.
  if (net::url_host_ends_in_a_number(lower) && !net::url_ipv4_address(lower)) return false;
  return true;
}

// The request target resolved as a URL against a fixed local base ("http://127.0.0.1/"): its query (empty when it
// has none), or nothing when the target does not parse.
std::optional<std::string> resolve_target_query(std::string_view raw) {
  // Leading and trailing C0 controls and blanks are dropped; tabs and line breaks anywhere are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest = input;
  // The fragment goes before the query is looked for, so that a '?' inside it is not mistaken for
  // the separator: "/cb#a?b" has an empty query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // The scheme, when the target is an absolute URL.
  bool special = true;
  bool has_scheme = false;
  if (!rest.empty() && strings::is_ascii_alpha(rest.front())) {
    size_t i = 1;
    while (i < rest.size() &&
           (strings::is_ascii_alnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      const std::string scheme = strings::ascii_lower(rest.substr(0, i));
      has_scheme = true;
      special = is_special_scheme(scheme);
      rest.remove_prefix(i + 1);
      if (scheme == "file") special = false;  // a file URL's host may be empty
    }
  }
  // A backslash counts as a slash only when special is true. That includes targets without a
  // scheme, since they take the http scheme of the base.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (has_scheme && special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    auto auth = rest.substr(0, end);
    if (special) {
      if (!valid_special_authority(auth)) return std::nullopt;
    } else {
      if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
      // An opaque host: the forbidden code points, less the port's colon, brackets and escapes.
      for (unsigned char c : auth) {
        const bool allowed = c == ':' || c == '[' || c == ']' || c == '%';
        if (!allowed && forbidden_host_code_point(c)) return std::nullopt;
      }
    }
    rest.remove_prefix(end);
  }
  // The first '?' is the separator and later ones belong to the query: "/cb?a=1?2" gives "a=1?2".
  // An empty string still means that the target parsed, so the caller goes on to the state check
  // and does not answer 400.
  auto question = rest.find('?');
  if (question == std::string_view::npos) return std::string();
  return std::string(rest.substr(question + 1));
}

// application/x-www-form-urlencoded pairs, in order, names and values decoded ("+" as a blank).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // Plus signs are replaced before percent decoding, so that an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c". The UTF-8 step comes last because decoding can produce arbitrary bytes.
  auto decode = [](std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return detail::utf8_lossy(strings::percent_decode(plus));
  };
  size_t start = 0;
  // A start equal to the size is allowed: it yields one empty pair, which is skipped, and then
  // start moves past the end and the loop stops. Empty pairs as in "a=1&&b=2" are skipped the same
  // way.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      // The split is at the first '=', so "a=b=c" gives the name "a" and the value "b=c". A pair
      // without '=' becomes a name with an empty value.
      auto eq = pair.find('=');
      auto name = eq == std::string_view::npos ? pair : pair.substr(0, eq);
      auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return out;
}

void answer(detail::ListenerRequest& request, int status, const char* content_type, std::string body) {
  // The browser may have gone already; that changes nothing.
  request.answer.send(detail::ListenerAnswer{status, content_type, std::move(body)});
}

// Waits for the browser's callback on `listener` until `limit` after the wait began. Requests that are not GET
// (405) or whose target does not parse (400) are refused and the wait goes on; the first other request ends it.
asio::awaitable<std::expected<OAuthCallback, OAuthError>> serve_oauth_callback(
    std::unique_ptr<detail::CallbackListener> listener, std::string expected_state, runtime::Clock& clock,
    runtime::Duration limit) {
  // The deadline is fixed once, so refused requests use up the same allowance and cannot extend
  // the wait.
  const auto deadline = clock.now() + limit;
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return std::unexpected(oauth_error(OAuthError::Kind::Timeout));
    auto waiting = runtime::with_timeout(clock, deadline - now, listener->next());
    auto next = co_await std::move(waiting);
    // An empty outer result means that this round ran out of time. Going round again reaches the
    // deadline check, which reports the timeout.
    if (!next) continue;
    // The inner result is the listener's own; its error ends the wait and is passed on as Http
    // with the listener's text.
    if (!*next) co_return std::unexpected(oauth_error(OAuthError::Kind::Http, std::move(next->error())));
    detail::ListenerRequest request = std::move(**next);
    if (request.method != "GET") {
      answer(request, 405, kOauthPlainText, "method not allowed");
      continue;
    }
    auto query = resolve_target_query(request.target);
    if (!query) {
      answer(request, 400, kOauthPlainText, "bad request");
      continue;
    }
    // Optionals keep an absent parameter apart from an empty one. When a name is repeated the last
    // value wins, and unknown names are ignored.
    std::optional<std::string> state;
    OAuthCallback callback;
    std::optional<std::string> token;
    for (auto& [key, value] : form_pairs(*query)) {
      if (key == "state")
        state = std::move(value);
      else if (key == "session_token")
        token = std::move(value);
      else if (key == "expires_at")
        callback.expires_at = std::move(value);
      else if (key == "email")
        callback.email = std::move(value);
      else if (key == "provider")
        callback.provider = std::move(value);
      else if (key == "first_name")
        callback.first_name = std::move(value);
      else if (key == "last_name")
        callback.last_name = std::move(value);
    }
    // The state is checked before the token, so a request that lacks both ends as InvalidState and
    // nothing from it reaches the caller.
    if (!state || !detail::constant_time_equal(*state, expected_state)) {
      answer(request, 200, kHtml, render_callback_page(kInvalidState));
      co_return std::unexpected(oauth_error(OAuthError::Kind::InvalidState));
    }
    if (!token) {
      answer(request, 200, kHtml, render_callback_page(kMissingToken));
      co_return std::unexpected(oauth_error(OAuthError::Kind::MissingToken));
    }
    callback.session_token = std::move(*token);
    answer(request, 200, kHtml, render_callback_page(kSignedIn));
    co_return callback;
  }
}

// Asio completes a cancelled operation with operation_aborted, which sets it apart from real
// network errors.
bool is_cancellation(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

}  // namespace

std::string_view desktop_platform() { return NUVEK_DESKTOP_PLATFORM; }

std::string OAuthError::text() const {
  switch (kind) {
    case Kind::NoFreePort: return "no free port for callback listener (49200-49300 all bound)";
    case Kind::Timeout: return "user cancelled / callback timeout";
    case Kind::InvalidState: return "invalid state (possible CSRF)";
    case Kind::MissingToken: return "missing session_token in callback";
    case Kind::Opener: return "opener: " + detail;
    case Kind::Http: return "http: " + detail;
  }
  return detail;
}

std::string AuthCommandError::text() const {
  switch (kind) {
    case Kind::OAuth: return "oauth: " + detail;
    case Kind::Session: return "session: " + detail;
    case Kind::Settings: return "settings: " + detail;
    case Kind::Message: return detail;
  }
  return detail;
}

// A provider other than Google is written as "apple", so a new enumerator needs a branch of its
// own here.
std::string_view provider_text(OAuthProvider provider) {
  return provider == OAuthProvider::Google ? "google" : "apple";
}

// The base is used as it stands and the path begins with a slash, so the base should not end in
// one. The state contains colons and free text and is therefore percent-encoded; the provider is
// one of two fixed words and needs no encoding.
std::string oauth_start_address(std::string_view base_url, OAuthProvider provider, std::string_view state) {
  std::string url(base_url);
  url += "/v1/auth/desktop/start?provider=";
  url += provider_text(provider);
  url += "&state=";
  url += strings::percent_encode(state);
  url += "&platform=";
  url += strings::percent_encode(desktop_platform());
  return url;
}

// The message goes into the page as markup without escaping, so callers must pass fixed HTML like
// the constants above and not text from a request.
std::string render_callback_page(std::string_view message) {
  std::string page = "<!doctype html><html><body style='font-family:sans-serif;padding:2rem;text-align:center'>";
  page += message;
  page += "</body></html>";
  return page;
}

// The coroutine frame keeps only references to these arguments, so the caller must keep them alive
// until the awaitable has finished.
asio::awaitable<std::expected<AuthSnapshot, AuthCommandError>> desktop_oauth_sign_in(const AuthManager& manager,
                                                                                     const settings::Settings& settings,
                                                                                     platform::UrlOpener& opener,
                                                                                     OAuthProvider provider,
                                                                                     const SignInOptions& options) {
  // The device id is part of the state, so a failure to read it ends the sign-in before a port is
  // taken or a browser opened.
  auto reading = detail::device_id_off_workers(options.blocking, settings);
  auto device_id = co_await std::move(reading);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));

  std::unique_ptr<detail::CallbackListener> listener;
  // The counter has 32 bits because a 16-bit one would wrap from 65535 to 0 and never pass a last
  // port of 65535. The first port that binds is used, the errors of the others are dropped, and an
  // empty range leaves the listener null.
  for (uint32_t port = options.first_port; port <= options.last_port; ++port) {
    auto bound = detail::CallbackListener::bind(static_cast<uint16_t>(port), options.blocking);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
  }
  if (!listener) co_return std::unexpected(AuthCommandError::oauth(oauth_error(OAuthError::Kind::NoFreePort)));

  auto uuid = platform::random_uuid_v4();
  if (!uuid)
    co_return std::unexpected(AuthCommandError::oauth(oauth_error(OAuthError::Kind::Http, "random: " + uuid.error())));
  // The state has the form uuid:port:device id, with the port taken from the bound listener. The
  // random part differs for each attempt, which ties a callback to the sign-in that started it.
  std::string state = *uuid + ":" + std::to_string(listener->port()) + ":" + *device_id;

  if (auto opened = opener.open_url(oauth_start_address(options.base_url, provider, state)); !opened) {
    co_return std::unexpected(AuthCommandError::oauth(oauth_error(OAuthError::Kind::Opener, opened.error())));
  }
  log::info(kOauthTarget, "browser sign-in started ({}), waiting on 127.0.0.1:{}", provider_text(provider),
            listener->port());

  // This shared pointer stays in the frame for the whole wait, which keeps the reference given to
  // serve_oauth_callback valid.
  std::shared_ptr<runtime::Clock> clock = options.clock ? options.clock : runtime::Clock::system();
  std::expected<OAuthCallback, OAuthError> waited = std::unexpected(oauth_error(OAuthError::Kind::Timeout));
  try {
    // The listener moves into the waiting coroutine and is destroyed with that frame, before
    // saving begins. The state can be moved too, since the start address has already been built
    // from it.
    waited = co_await serve_oauth_callback(std::move(listener), std::move(state), *clock,
                                           std::chrono::duration_cast<runtime::Duration>(options.wait_limit));
  } catch (const boost::system::system_error& e) {
    // Cancellation must reach whoever cancelled and not turn into a failed sign-in. This handler
    // has to stand before the one for std::exception, which is a base of system_error and would
    // catch it first.
    if (is_cancellation(e)) throw;
    waited = std::unexpected(oauth_error(OAuthError::Kind::Http, std::string("join: ") + e.what()));
  } catch (const std::exception& e) {
    waited = std::unexpected(oauth_error(OAuthError::Kind::Http, std::string("join: ") + e.what()));
  }
  if (!waited) {
    log::info(kOauthTarget, "browser sign-in ended: {}", waited.error().text());
    co_return std::unexpected(AuthCommandError::oauth(waited.error()));
  }
  // The expiry is optional in the callback but required for a session, so its absence is caught
  // before anything is saved and the dereference below is valid.
  if (!waited->expires_at) {
    co_return std::unexpected(
        AuthCommandError::session(SessionError{SessionError::Kind::ParseExpiresAt, "missing expires_at"}));
  }
  // The values are moved out, so waited must not be read for them afterwards. A missing provider
  // becomes an empty string because the save takes a plain string there, while email and names may
  // stay absent.
  auto saving = detail::save_off_workers(options.blocking, manager, std::move(waited->session_token),
                                         std::move(*waited->expires_at), std::move(waited->email),
                                         waited->provider.value_or(std::string()), std::move(waited->first_name),
                                         std::move(waited->last_name));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  // The answer is built from the manager's session after the save, so it shows the state the
  // session holds then and not the raw callback.
  co_return session_snapshot(manager.session());
}

}  // namespace nuvek::auth
