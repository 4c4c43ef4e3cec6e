/*
 * Signs a user in with an email address and password over HTTP, asks for the verification mail
 * again, and signs out. `sign_in_email` gets the device id, posts the login, picks the account
 * address and saves the session, stopping at the first step that fails. Both service calls go
 * through `Shared::post`, which yields a status and a body. `map_sign_in_error` turns any status
 * but 200 into an error text, while `read_login_response` checks the body of a successful login.
 */
#include "auth/signin.hpp"
#include "auth/text_util_internal.hpp"

#include "log/log.hpp"
#include "net/http.hpp"
#include "replies/replies.hpp"
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nuvek::auth {

namespace {

constexpr std::string_view kTarget = "nuvek_core::auth::email";
using Json = replies::Json;

// The service's error envelope {"error":{"code":…,"message":…}}; nothing when the body is not of that shape.
struct ServerErrorBody {
  std::string code;
  std::optional<std::string> message;
};

// A missing or null `message` still makes a valid envelope, with the message left unset. A
// `message` of another type rejects the whole envelope: {"error":{"code":"x","message":5}} gives
// nothing, and the caller then quotes the raw body.
std::optional<ServerErrorBody> read_server_error(std::string_view body) {
  // Strict like every reply: a key named twice makes the body no envelope, quoted as it came.
  auto read = replies::read_json(body);
  if (!read || !read->is_object()) return std::nullopt;
  const Json& json = *read;
  auto error = json.find("error");
  if (error == json.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  ServerErrorBody out{code->get<std::string>(), std::nullopt};
  if (auto message = error->find("message"); message != error->end() && !message->is_null()) {
    if (!message->is_string()) return std::nullopt;
    out.message = message->get<std::string>();
  }
  return out;
}

// The names carry their article because they complete a sentence, as in "must be a string, found a
// number". The three numeric kinds share one name, since the difference does not matter to a
// reader of the error.
std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an invalid value";
  }
}

}  // namespace

// Needs `session_token` and `expires_at` as strings and checks no more than their type, so an
// empty or oddly formed value passes. Fields it does not know are ignored. Each refusal starts
// with "decode: " and names the field or the type found, never the value, which keeps the token
// out of error texts.
std::expected<EmailLoginResponse, std::string> read_login_response(std::string_view body) {
  auto read = replies::read_json(body);
  if (!read) {
    // A repeated key keeps the reader's own message; every other parse failure gets one fixed
    // text.
    if (read.error().kind == replies::ParseFault::Kind::RepeatedKey)
      return std::unexpected("decode: " + read.error().message);
    return std::unexpected("decode: the reply is not JSON");
  }
  const Json& json = *read;
  if (!json.is_object()) return std::unexpected("decode: expected an object, found " + json_type_name(json));
  EmailLoginResponse out;
  // Each key is paired with a pointer to the member it fills. The order decides which fault is
  // reported: when both are missing, the error names `session_token`.
  for (auto [key, field] : {std::pair{"session_token", &out.session_token}, {"expires_at", &out.expires_at}}) {
    auto it = json.find(key);
    if (it == json.end()) return std::unexpected(std::string("decode: missing field `") + key + "`");
    if (!it->is_string()) {
      return std::unexpected(std::string("decode: field `") + key + "` must be a string, found " + json_type_name(*it));
    }
    *field = it->get<std::string>();
  }
  // Optional: a missing address, or one that is not a string, leaves `email` at its default and
  // does not fail the login.
  if (auto it = json.find("email"); it != json.end() && it->is_string()) out.email = it->get<std::string>();
  return out;
}

namespace {

struct Reply {
  long status = 0;
  std::string body;  // as UTF-8, invalid sequences replaced
};

}  // namespace

// Statuses 401 and 429 give fixed words whatever the body says. For 403 the code
// `email_not_verified` is tested before the message, so that a message sent along with it cannot
// hide it. Otherwise a non-empty message wins over the code: code "blocked" with message "" gives
// "blocked". Text taken from the body passes through `bound_peer_text`.
std::string map_sign_in_error(uint16_t status, std::string_view body) {
  // The envelope is read from the whole body; only what is quoted from it is bounded.
  using strings::bound_peer_text;
  switch (status) {
    case 401: return "invalid_credentials";
    case 403: {
      auto error = read_server_error(body);
      if (!error) return "auth failed (HTTP 403): " + bound_peer_text(body);
      if (error->code == "email_not_verified") return "email_not_verified";
      if (error->message && !error->message->empty()) return bound_peer_text(*error->message);
      return bound_peer_text(error->code);
    }
    case 429: return "rate_limited";
    default: return "auth failed (HTTP " + std::to_string(status) + "): " + bound_peer_text(body);
  }
}

// State behind a `SignInService`, held through a shared pointer. `post` is a member coroutine that
// keeps only `this`, so the object must outlive every call still running.
struct SignInService::Shared {
  SignInOptions options;
  net::LazyHttpClient client;

  const net::HttpClient& http() const { return client.get(); }

  // POSTs `body` as JSON without any session credential. The body holds a password or an address the user typed,
  // so it goes only where a session token may go: over TLS, or in clear to this machine itself.
  asio::awaitable<std::expected<Reply, std::string>> post(asio::any_io_executor blocking, std::string path, Json body) {
    net::HttpRequest request;
    request.method = "POST";
    // Plain concatenation: `path` brings its own leading slash, and a base address that ends in
    // one gives two in a row. The test below looks at the finished URL, before the body is
    // attached or anything is sent.
    request.url = options.base_url + path;
    if (!net::bearer_token_may_travel(request.url)) {
      co_return std::unexpected("sign-in refused: the service address is not https");
    }
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    // The answer is the status; a body that cannot be read counts as the empty text.
    request.keep_head_on_body_error = true;
    auto sent = co_await http().send(std::move(blocking), std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // The status survives an unreadable body, so a 401 still becomes "invalid_credentials" and a
    // resend answered with 200 still succeeds.
    if (sent->body_error) co_return Reply{sent->status, {}};
    co_return Reply{sent->status, detail::utf8_lossy(sent->body)};
  }
};

SignInService::SignInService(SignInOptions options) {
  net::HttpClientOptions http{.user_agent = std::string(kSignInUserAgent)};
  // Copied out here because `options` is moved into `Shared` two statements later.
  http.ca_file = options.ca_file;
  net::LazyHttpClient client(std::move(http), "sign-in");
  shared_ = std::make_shared<Shared>(Shared{std::move(options), std::move(client)});
}

const SignInOptions& SignInService::options() const { return shared_->options; }

asio::awaitable<std::expected<EmailLoginResponse, std::string>> SignInService::email_login(
    asio::any_io_executor blocking, std::string email, std::string password, std::string device_id) const {
  Json body;
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["device_id"] = std::move(device_id);
  body["platform"] = kEmailLoginPlatform;
  auto posting = shared_->post(std::move(blocking), "/v1/auth/email/login", std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only 200 counts as success; a 204, for instance, ends as "auth failed (HTTP 204): " and the
  // body.
  if (reply->status != 200)
    co_return std::unexpected(map_sign_in_error(static_cast<uint16_t>(reply->status), reply->body));
  co_return read_login_response(reply->body);
}

// Shares the login's error texts. On 200 the body is not looked at, since the status alone is the
// answer.
asio::awaitable<std::expected<void, std::string>> SignInService::email_resend_verification(
    asio::any_io_executor blocking, std::string email) const {
  Json body;
  body["email"] = std::move(email);
  auto posting = shared_->post(std::move(blocking), "/v1/auth/email/resend-verification", std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status != 200)
    co_return std::unexpected(map_sign_in_error(static_cast<uint16_t>(reply->status), reply->body));
  co_return std::expected<void, std::string>{};
}

// The manager, settings and service are held by reference across every suspension, so they must
// stay alive until the coroutine ends. `blocking` is copied into the first two steps and moved
// only into the last.
asio::awaitable<std::expected<AuthSnapshot, AuthCommandError>> sign_in_email(const AuthManager& manager,
                                                                             const settings::Settings& settings,
                                                                             const SignInService& service,
                                                                             asio::any_io_executor blocking,
                                                                             std::string email, std::string password) {
  auto reading = detail::device_id_off_workers(blocking, settings);
  // Comes before the login, so without a device id the password is never sent.
  auto device_id = co_await std::move(reading);
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  // `email` is copied, unlike the password, because it is needed again below as the fallback for
  // the account address.
  auto login = co_await service.email_login(blocking, email, std::move(password), std::move(*device_id));
  if (!login) co_return std::unexpected(AuthCommandError::message(std::move(login.error())));
  // The account's own spelling of its address, when the service gives one that is not blank, over what was
  // typed; the session keeps it folded, so that "Ada@Example.com" and "ada@example.com" find the same rows, queue
  // and cursors.
  std::string account = account_email(login->email).value_or(std::move(email));
  auto saving =
      detail::save_off_workers(std::move(blocking), manager, std::move(login->session_token),
                               std::move(login->expires_at), std::move(account), "email", std::nullopt, std::nullopt);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  // Reached only after the save succeeded; the snapshot is taken from the manager's session, not
  // put together from the reply.
  co_return session_snapshot(manager.session());
}

// Without a store, clearing the session is all there is to do, and that reports success. With one,
// `clear_session` gets both the session and the store, and its failure is returned as a session
// error.
std::expected<void, AuthCommandError> sign_out(const AuthManager& manager) {
  Session session = manager.session();
  if (!manager.store()) {
    session.clear();
    return {};
  }
  if (auto cleared = clear_session(session, *manager.store()); !cleared) {
    return std::unexpected(AuthCommandError::session(cleared.error()));
  }
  return {};
}

}  // namespace nuvek::auth
