// What the provider back-ends share (private to src/workflows): their HTTP client, and one keyed POST whose
// answer head is mapped to the back-end errors.
#pragma once

#include "workflows/backends.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nuvek::workflows::backends {

// A client with default settings: no user agent, no connect or overall limit of its own.
std::expected<net::HttpClient, std::string> provider_client();

// The body as it goes on the wire: compact, members in insertion order, ill-formed UTF-8 replaced.
std::string wire_text(const nlohmann::ordered_json& body);

// Sends `request` (a POST with a JSON body and a credential in `bearer_token` or `secret_headers`) within
// `kProviderRequestTimeout`. A 2xx answer comes back with its body (or `body_error`); anything else is an error:
// a transport failure is Network, 401/403 Auth "HTTP n", 429 RateLimited, any other status Backend "HTTP n".
// A credential that would break the header, or would leave this machine in clear, is refused before sending.
asio::awaitable<std::expected<net::HttpResponse, BackendError>> send_provider_request(
    const std::expected<net::HttpClient, std::string>& client, asio::any_io_executor blocking, net::HttpRequest request,
    std::string_view log_target, std::string label);

}  // namespace nuvek::workflows::backends
