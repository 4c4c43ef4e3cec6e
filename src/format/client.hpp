// The formatting client: POST "/v1/format" to the maker's service with the session token, the recognised text
// in and the formatted text out.
#pragma once

#include "auth/session.hpp"
#include "net/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::format {

namespace asio = boost::asio;

// The product's word in the client's user agent; the version part is "0.1".
inline constexpr std::string_view kUserAgent = "nuvek-desktop/0.1";

// The service's base address, a setting of the build (no trailing slash).
std::string_view api_base_url();

// The JSON body; every field is always written, in this order.
struct FormatRequest {
  std::string text;
  std::string main_language = "auto";
  std::vector<std::string> languages;
  std::string tone = "none";
  std::string target_language = "en";
  std::vector<std::string> dictionary;
};
nlohmann::ordered_json to_json(const FormatRequest& request);

class FormatError {
 public:
  enum class Kind : uint8_t { Http, Status, NoSession, Unauthorized };
  static FormatError http(std::string text) { return FormatError(Kind::Http, 0, std::move(text)); }
  static FormatError status(long code, std::string body) { return FormatError(Kind::Status, code, std::move(body)); }
  static FormatError no_session() { return FormatError(Kind::NoSession, 0, {}); }
  static FormatError unauthorized() { return FormatError(Kind::Unauthorized, 0, {}); }

  Kind kind() const { return kind_; }
  long status_code() const { return status_; }
  // "http: …", "server status 500: …", "no session token", "unauthorized (401)".
  std::string display() const;

 private:
  FormatError(Kind k, long s, std::string t) : kind_(k), status_(s), text_(std::move(t)) {}
  Kind kind_;
  long status_;
  std::string text_;
};

struct FormatClientOptions {
  std::string base_url{api_base_url()};
  // Where the request's transfer runs (the runtime's blocking pool); required.
  asio::any_io_executor blocking;
  net::HttpClientOptions http{.user_agent = std::string(kUserAgent)};
};

// The text of a reply of "/v1/format": the member "text", which the service may also name "formatted_text"; a
// reply holding both, neither, or a text that is not a string is refused with the reader's reason.
std::expected<std::string, std::string> format_reply_text(const nlohmann::ordered_json& reply);
// A 2xx body of "/v1/format" as the service client reads every reply (replies::parse: strict JSON, no key twice),
// then `format_reply_text`. The formatting client and the workflows' server back-end read the reply alike.
std::expected<std::string, std::string> read_format_reply(std::string_view body);

// Copies share the token source and the HTTP client, which is built once, on first use; a failure to build it
// stops the process.
class FormatClient {
 public:
  FormatClient(std::shared_ptr<const auth::TokenSource> tokens, FormatClientOptions options);

  // The formatted text. No token: NoSession, nothing sent. A 401 runs the token source's unauthorized handler.
  asio::awaitable<std::expected<std::string, FormatError>> format(FormatRequest request) const;

  const std::shared_ptr<const auth::TokenSource>& token_source() const { return tokens_; }

 private:
  struct Shared;
  std::shared_ptr<const auth::TokenSource> tokens_;
  std::shared_ptr<Shared> shared_;
};

// The formatting client over the session's token source, with a 10 s connect and 60 s whole-request limit.
FormatClient format_http_client(std::shared_ptr<const auth::TokenSource> tokens, asio::any_io_executor blocking);

}  // namespace nuvek::format
