// A small HTTP client over libcurl. TLS peers and host names are always verified; a request that carries a
// credential never follows a redirect (the credential would go wherever the server points); only http and https
// are spoken. Requests run on a blocking pool and can be cancelled while in flight.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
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

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as "Authorization: Bearer <token>"; never logged.
  std::optional<std::string> bearer_token;
  // Ignored (off) when the request carries a bearer token or an Authorization header.
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Set from any thread to end a request in flight; it then fails with "cancelled".
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class HttpClient {
 public:
  // Fails when the HTTP layer cannot be initialised.
  static std::expected<HttpClient, std::string> create(HttpClientOptions options);

  // Blocks the calling thread. Errors are transport failures (the layer's text), never HTTP statuses.
  std::expected<HttpResponse, std::string> perform(const HttpRequest& request, const CancelFlag& cancel = {}) const;

  // Runs `perform` on `blocking`; cancelling the awaiting operation cancels the request in flight and completes
  // at once with "cancelled" (the transfer's thread finishes on its own).
  asio::awaitable<std::expected<HttpResponse, std::string>> send(asio::any_io_executor blocking,
                                                                HttpRequest request) const;

  const HttpClientOptions& options() const { return *options_; }

 private:
  explicit HttpClient(std::shared_ptr<const HttpClientOptions> o) : options_(std::move(o)) {}
  std::shared_ptr<const HttpClientOptions> options_;
};

}  // namespace nuvek::net
