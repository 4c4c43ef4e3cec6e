/*
 * Sends recognised text to the formatting service and turns the answer into either the formatted
 * text or a FormatError. A call first needs a token and an address that may carry it; only then is
 * the request built and sent on the blocking executor. The reply is sorted by status: 401 is
 * reported to the token source, 2xx goes through the reply reader, and anything else becomes a
 * Status error with a bounded body. The reply reader is separate from the transport, so it can be
 * used on a body obtained elsewhere.
 */
#include "format/client.hpp"

#include "log/log.hpp"
#include "replies/replies.hpp"
#include "strings/utf8.hpp"

#include <cstdlib>
#include <optional>

namespace nuvek::format {
using replies::type_name;

// Presence is tested before type, so a "text" of null is a wrong type, not a missing field, and
// {"formatted_text":"Hi"} gives "Hi".
std::expected<std::string, std::string> format_reply_text(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return std::unexpected("invalid type: " + type_name(reply) + ", expected an object");
  auto text = reply.find("text");
  auto alias = reply.find("formatted_text");
  if (text != reply.end() && alias != reply.end()) return std::unexpected(std::string("duplicate field `text`"));
  if (text == reply.end()) text = alias;
  if (text == reply.end()) return std::unexpected(std::string("missing field `text`"));
  if (!text->is_string()) return std::unexpected("invalid type: " + type_name(*text) + ", expected a string");
  return text->get<std::string>();
}

std::expected<std::string, std::string> read_format_reply(std::string_view body) {
  auto parsed = replies::parse(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return format_reply_text(*parsed);
}

std::string_view api_base_url() { return NUVEK_API_BASE_URL; }

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the body.
nlohmann::ordered_json to_json(const FormatRequest& r) {
  nlohmann::ordered_json j;
  j["text"] = r.text;
  j["main_language"] = r.main_language;
  j["languages"] = r.languages;
  j["tone"] = r.tone;
  j["target_language"] = r.target_language;
  j["dictionary"] = r.dictionary;
  return j;
}

std::string FormatError::display() const {
  switch (kind_) {
    case Kind::Http: return "http: " + text_;
    case Kind::Status: return "server status " + std::to_string(status_) + ": " + text_;
    case Kind::NoSession: return "no session token";
    case Kind::Unauthorized: return "unauthorized (401)";
  }
  return text_;
}

struct FormatClient::Shared {
  FormatClientOptions options;
  net::LazyHttpClient client;
  const net::HttpClient& http() const { return client.get(); }
};

FormatClient::FormatClient(std::shared_ptr<const auth::TokenSource> tokens, FormatClientOptions options)
    : tokens_(std::move(tokens)) {
  // The lazy client takes options.http here, before the next line moves options away.
  net::LazyHttpClient client(options.http, "formatting");
  shared_ = std::make_shared<Shared>(Shared{std::move(options), std::move(client)});
}

// The coroutine reads its members through this, so the client must outlive the awaited call; the
// request is taken by value and lives in the coroutine itself.
asio::awaitable<std::expected<std::string, FormatError>> FormatClient::format(FormatRequest request) const {
  // A null token source is treated like one without a token.
  auto token = tokens_ ? tokens_->token() : std::nullopt;
  if (!token) co_return std::unexpected(FormatError::no_session());
  const auto& base = shared_->options.base_url;
  std::string url = base + "/v1/format";
  if (!net::bearer_token_may_travel(url))
    co_return std::unexpected(FormatError::http("refusing to send the session token to " + base));

  // Copied before the token is moved into the request below; the 401 branch still needs its text.
  std::string refused = *token;  // a 401 signs out only the session that sent it
  net::HttpRequest http_request{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      .body = to_json(request).dump(),
      .bearer_token = std::move(token),
  };
  // A reply whose head arrived is judged by its status even when its body breaks off.
  http_request.keep_head_on_body_error = true;
  const net::HttpClient& client = shared_->http();
  auto response = co_await client.send(shared_->options.blocking, std::move(http_request));
  // With the head kept on a body failure, an error here means that no usable head arrived.
  if (!response) co_return std::unexpected(FormatError::http(response.error()));
  if (response->status == 401) {
    // The report is awaited, so it has finished before the caller sees Unauthorized.
    auto reporting = auth::report_unauthorized(tokens_, std::move(refused), shared_->options.blocking);
    co_await std::move(reporting);
    co_return std::unexpected(FormatError::unauthorized());
  }
  if (response->status >= 200 && response->status <= 299) {
    // Checked before parsing, since a 2xx status says nothing about whether the whole body
    // arrived.
    if (response->body_error) co_return std::unexpected(FormatError::http("error decoding response body"));
    auto text = read_format_reply(response->body);
    if (!text) {
      // The caller gets the same general text as for a broken body; the reader's exact reason goes
      // only to the debug log.
      log::debug("nuvek_core::format", "format reply refused: {}", text.error());
      co_return std::unexpected(FormatError::http("error decoding response body"));
    }
    co_return std::move(*text);
  }
  // A body that broke off is no body at all: half a message would read as the service's whole answer. A long
  // one is quoted only in part.
  std::string body = response->body_error ? std::string() : strings::bound_peer_text(response->body);
  co_return std::unexpected(FormatError::status(response->status, std::move(body)));
}

// Sets only the executor; the base address and the HTTP options keep their defaults.
FormatClient format_http_client(std::shared_ptr<const auth::TokenSource> tokens, asio::any_io_executor blocking) {
  FormatClientOptions o;
  o.blocking = std::move(blocking);
  return FormatClient(std::move(tokens), std::move(o));
}

}  // namespace nuvek::format
