// A small HTTP client over libcurl. TLS peers and host names are always verified; a request that carries a
// credential never follows a redirect (the credential would go wherever the server points); only http and https
// are spoken. Requests run on a blocking pool and can be cancelled while in flight. Nothing here logs a header:
// credential values reach the wire and nowhere else (never a log line, never an error text).
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvek::net {

namespace asio = boost::asio;

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};  // the whole request, body included
  // Extra certificate authorities (PEM file), for tests; the system's roots otherwise.
  std::optional<std::string> ca_file;
};

// One part of a multipart/form-data body: a text field, or a file when it has a file name.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpResponse;

// The error text of a request whose body sink asked to stop.
inline constexpr std::string_view kBodySinkStopped = "stopped by the body sink";

// The most of a reply's body that is collected in memory (`HttpResponse::body`); a peer that sends more ends the
// request with kReplyBodyTooLarge. A streamed body (`HttpRequest::body_sink`) is not counted here: its sink decides.
inline constexpr size_t kMaxReplyBodyBytes = size_t{16} << 20;
inline constexpr std::string_view kReplyBodyTooLarge = "reply body larger than 16 MiB";

// "HEAD" asks for the head only; every other method but GET sends `body` (or `form`).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as "Authorization: Bearer <token>"; never logged.
  std::optional<std::string> bearer_token;
  // Ignored (off) when the request carries a bearer token, an Authorization header or a secret header.
  bool follow_redirects = false;
  // Headers whose value is a credential (an API key in a header of the provider's own name, "Authorization:
  // Token …"): sent like the others, but they make the request one that carries a credential.
  std::vector<std::pair<std::string, std::string>> secret_headers;
  // Appended to the address as a query string, names and values percent-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // A multipart/form-data body in this order; when not empty it replaces `body`.
  std::vector<FormPart> form;
  // The limit of the whole exchange, from connecting until the body has been read; the client's
  // `request_timeout` when absent. Zero means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // The limit of connecting; the client's `connect_timeout` when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // When set, a transfer that moves less than one byte per second for this long ends (a stalled peer), however
  // long the whole exchange may take.
  std::optional<std::chrono::seconds> stall_timeout;
  // When the reply's head arrived but its body could not be read, answer with the status, the headers, the part
  // of the body that arrived and `body_error`, instead of failing the request.
  bool keep_head_on_body_error = false;
  // When set, the body is handed to this sink chunk by chunk as it arrives instead of being collected in `body`
  // (memory use does not grow with the body). `head` holds the status and headers of the final reply. Returning
  // false ends the transfer; the request then fails with kBodySinkStopped.
  std::function<bool(const HttpResponse& head, std::string_view chunk)> body_sink;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // In order of arrival, names as the server wrote them (the final reply's only).
  std::vector<std::pair<std::string, std::string>> headers;
  // Only with `keep_head_on_body_error`: why the body could not be read completely.
  std::optional<std::string> body_error;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Whether a session token may be sent to `url`: over TLS anywhere, in clear only to this machine itself (a local
// test service). An address with user information is refused: "http://127.0.0.1:80@host" names another host than
// it seems to. The rule is `https_or_loopback_http` (net/url.hpp).
bool bearer_token_may_travel(std::string_view url);

// The certificate authority this run trusts besides the system's roots (a PEM file named at start-up), shared
// for the clients that are built per call. Absent, or without a file: the system's roots only.
struct RunTrust {
  std::optional<std::string> ca_file;
};

// Set from any thread to end a request in flight; it then fails with "cancelled".
using CancelFlag = runtime::CancelFlag;

// Copies share one small pool of transfer handles, and with them the open connections, TLS sessions and name
// look-ups of earlier requests: a second call to the same service reuses the connection instead of shaking
// hands again. Any thread may perform a request through any copy at any time.
class HttpClient {
 public:
  // Fails when the HTTP layer cannot be initialised.
  static std::expected<HttpClient, std::string> create(HttpClientOptions options);

  // Blocks the calling thread. Errors are transport failures (the layer's text, or kReplyBodyTooLarge), never
  // HTTP statuses.
  std::expected<HttpResponse, std::string> perform(const HttpRequest& request, const CancelFlag& cancel = {}) const;

  // Runs `perform` on `blocking` (runtime::on_blocking); cancelling the awaiting operation cancels the request in
  // flight and resumes the task at once with operation_aborted (the transfer's thread finishes on its own).
  asio::awaitable<std::expected<HttpResponse, std::string>> send(asio::any_io_executor blocking,
                                                                 HttpRequest request) const;

  const HttpClientOptions& options() const { return *options_; }

  // The shared handles; defined and used by the implementation only.
  struct Pool;

 private:
  HttpClient(std::shared_ptr<const HttpClientOptions> o, std::shared_ptr<Pool> p)
      : options_(std::move(o)), pool_(std::move(p)) {}
  std::shared_ptr<const HttpClientOptions> options_;
  std::shared_ptr<Pool> pool_;
};

// An HTTP client built on first use and shared by every copy. A client that cannot be built is a broken machine
// (the TLS layer is missing): the process stops with "fatal: build <what> http client: <error>".
class LazyHttpClient {
 public:
  LazyHttpClient(HttpClientOptions options, std::string what);
  const HttpClient& get() const;
  const HttpClientOptions& options() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvek::net
