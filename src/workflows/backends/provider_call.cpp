/*
 * Builds the HTTP client for the provider back-ends, serializes their JSON and sends one POST,
 * turning its outcome into a response or a BackendError. The checks run from cheap to costly: a
 * client that could not be created, then credentials unfit for a header, then an address where a
 * credential may not travel. Only after these is the request completed and sent. The functions
 * keep no state between calls, and there is no retry.
 */
#include "workflows/backends/provider_call_internal.hpp"

#include "log/log.hpp"

#include <algorithm>

namespace nuvek::workflows::backends {
namespace {

// A header value may hold no control character but the tab: a line break would start a header of its own.
bool provider_call_is_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and fall below 0x20. As
    // unsigned it is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

std::expected<net::HttpClient, std::string> provider_client() {
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(0);
  options.request_timeout = std::chrono::milliseconds(0);  // every request sets its own limit
  return net::HttpClient::create(std::move(options));
}

std::string wire_text(const nlohmann::ordered_json& body) {
  // The replace handler matters: with the library's default, dump throws on ill-formed UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<std::expected<net::HttpResponse, BackendError>> send_provider_request(
    const std::expected<net::HttpClient, std::string>& client, asio::any_io_executor blocking, net::HttpRequest request,
    std::string_view log_target, std::string label) {
  if (!client) co_return std::unexpected(BackendError::network(client.error()));

  // Any non-empty credential, bearer or secret header, makes the address check apply; an empty one
  // does not. One bad value anywhere is enough to refuse the request.
  bool carries_key = request.bearer_token && !request.bearer_token->empty();
  bool header_safe = !request.bearer_token || provider_call_is_header_value(*request.bearer_token);
  for (const auto& [name, value] : request.secret_headers) {
    carries_key = carries_key || !value.empty();
    header_safe = header_safe && provider_call_is_header_value(value);
  }
  if (!header_safe) co_return std::unexpected(BackendError::network("the API key is not a valid HTTP header value"));
  // Over TLS anywhere, in clear only to this machine (a local model server), never with user information.
  if (carries_key && !net::bearer_token_may_travel(request.url))
    co_return std::unexpected(BackendError::network("refusing to send the API key to this address without TLS"));

  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = kProviderRequestTimeout;
  // A body that fails after the head still comes back as a response, so callers must look at
  // body_error before using the body.
  request.keep_head_on_body_error = true;

  auto response = co_await client->send(blocking, std::move(request));
  if (!response) {
    log::debug(log_target, "{}: {}", label, response.error());
    co_return std::unexpected(BackendError::network(std::move(response.error())));
  }
  const long status = response->status;
  log::debug(log_target, "{}: HTTP {}", label, status);
  if (status >= 200 && status <= 299) co_return std::move(*response);
  if (status == 401 || status == 403) co_return std::unexpected(BackendError::auth("HTTP " + std::to_string(status)));
  if (status == 429) co_return std::unexpected(BackendError::rate_limited());
  co_return std::unexpected(BackendError::backend("HTTP " + std::to_string(status)));
}

}  // namespace nuvek::workflows::backends
