/*
 * Sends one authenticated request to the service and turns the outcome into either a reply or one
 * of five kinds of error. The public calls differ only in method, body and what they do with a 2xx
 * reply; each goes through `exchange`, which fetches the token, checks the address, sends on the
 * blocking executor and sorts the status. `decode_reply` then parses the body for the two calls
 * that return JSON. Copies of a client share one block with the options and the lazily built HTTP
 * client, while each copy holds its own pointer to a token source.
 */
#include "api/api.hpp"
#include "replies/replies.hpp"
#include "strings/utf8.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <cstdlib>

namespace nuvek::api {
namespace {

// A text the service sent us and we send back cannot make the request fail: ill-formed UTF-8 becomes U+FFFD.
std::string body_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Http: return "http: " + detail_;
    case Kind::NoAuthSession: return "no auth session";
    case Kind::Unauthorized: return "unauthorized (401)";
    case Kind::Status: return "status " + std::to_string(status_) + ": " + detail_;
    case Kind::Decode: return "decode: " + detail_;
  }
  return detail_;
}

// Held by shared_ptr, so it lives until the last client copy or running request lets go of it.
struct ApiClient::Shared {
  ApiClientOptions options;
  net::LazyHttpClient client;
  const net::HttpClient& http() const { return client.get(); }
};

ApiClient::ApiClient(std::shared_ptr<const auth::TokenSource> tokens, ApiClientOptions options)
    : tokens_(std::move(tokens)) {
  // Must be built before the next line moves `options` away, because it reads `options.http`.
  net::LazyHttpClient client(options.http, "service");
  shared_ = std::make_shared<Shared>(Shared{std::move(options), std::move(client)});
}

ApiClient ApiClient::with_token_source(std::shared_ptr<const auth::TokenSource> tokens) const {
  // The copy shares the options and connection pool; only its own token source pointer is
  // replaced, so the original client is unaffected.
  ApiClient narrowed = *this;
  narrowed.tokens_ = std::move(tokens);
  return narrowed;
}

const std::string& ApiClient::base_url() const { return shared_->options.base_url; }
const asio::any_io_executor& ApiClient::blocking() const { return shared_->options.blocking; }

asio::awaitable<std::expected<net::HttpResponse, ApiError>> ApiClient::exchange(std::string method, std::string path,
                                                                                std::optional<std::string> body) const {
  // Keeps the shared part alive for the whole call, whatever happens to this copy meanwhile.
  std::shared_ptr<Shared> shared = shared_;
  // The source that supplies the token is also the one told about a 401, so the call holds on to
  // it throughout.
  std::shared_ptr<const auth::TokenSource> tokens = tokens_;
  std::string url = shared->options.base_url + path;

  // A missing token source is treated like a missing session.
  auto token = tokens ? tokens->token() : std::nullopt;
  if (!token) co_return std::unexpected(ApiError::no_auth_session());
  // Checked on the complete URL before a request exists, so a refused address receives nothing.
  // The caller sees this as an Http error.
  if (!net::bearer_token_may_travel(url)) {
    co_return std::unexpected(
        ApiError::http("refusing to send the session token to " + log::debug_quoted(shared->options.base_url)));
  }

  net::HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.headers.emplace_back("Accept", "application/json");
  // A GET passes no body and so sends no Content-Type either.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  // The refused token goes with a 401, so that only the session that sent it is signed out.
  std::string refused = *token;
  request.bearer_token = std::move(token);
  // A reply whose head arrived is judged by its status even when its body breaks off.
  request.keep_head_on_body_error = true;

  const net::HttpClient& client = shared->http();
  auto response = co_await client.send(shared->options.blocking, std::move(request));
  if (!response) co_return std::unexpected(ApiError::http(std::move(response.error())));
  // Tested before the general status check, which would otherwise report 401 as a plain Status
  // error and skip the token source.
  if (response->status == 401) {
    auto reporting = auth::report_unauthorized(tokens, std::move(refused), shared->options.blocking);
    // The report is awaited first, so the caller gets Unauthorized only after it has finished.
    co_await std::move(reporting);
    co_return std::unexpected(ApiError::unauthorized());
  }
  if (!is_success(response->status)) {
    // Clamping before the narrowing cast stops a wild status from wrapping into a believable one:
    // 70000 becomes 65535, not 4464.
    const auto code = static_cast<uint16_t>(std::clamp<long>(response->status, 0, 65535));
    // A body that could not be read completely counts as no body at all; a long one is quoted only in part.
    std::string text = response->body_error ? std::string() : strings::bound_peer_text(response->body);
    co_return std::unexpected(ApiError::status(code, std::move(text)));
  }
  // A 2xx reply can still carry a body error here; the caller decides whether that matters.
  co_return std::move(*response);
}

namespace {

std::expected<Json, ApiError> decode_reply(const net::HttpResponse& response) {
  // Comes before parsing, so a body that broke off is reported as a read failure and its partial
  // text is never parsed.
  if (response.body_error) return std::unexpected(ApiError::decode("reading the body: " + *response.body_error));
  auto parsed = replies::parse(response.body);
  if (!parsed) return std::unexpected(ApiError::decode(std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace

asio::awaitable<std::expected<Json, ApiError>> ApiClient::get_json(std::string path) const {
  auto exchanging = exchange("GET", std::move(path), std::nullopt);
  auto response = co_await std::move(exchanging);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return decode_reply(*response);
}

asio::awaitable<std::expected<Json, ApiError>> ApiClient::post_json(std::string path, Json body) const {
  auto exchanging = exchange("POST", std::move(path), body_text(body));
  auto response = co_await std::move(exchanging);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return decode_reply(*response);
}

asio::awaitable<std::expected<void, ApiError>> ApiClient::post_json_no_reply(std::string path, Json body) const {
  auto exchanging = exchange("POST", std::move(path), body_text(body));
  auto response = co_await std::move(exchanging);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The body is not looked at, so a 2xx whose body broke off still counts as success.
  co_return std::expected<void, ApiError>();
}

}  // namespace nuvek::api
