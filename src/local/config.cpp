// The service's switch for the local model: fetched at start and every 1800 s; the last good answer stays in
// force through every failure.
#include "local/local.hpp"
#include "log/log.hpp"
#include "replies/replies.hpp"

#include <fmt/format.h>

namespace nuvek::local {

namespace {

constexpr std::string_view kTarget = "nuvek_core::local::config";
constexpr std::string_view kMember = "parakeet_enabled";

std::string_view json_kind(const replies::Json& v) {
  switch (v.type()) {
    case replies::Json::value_t::null: return "null";
    case replies::Json::value_t::boolean: return "a boolean";
    case replies::Json::value_t::string: return "a string";
    case replies::Json::value_t::array: return "an array";
    case replies::Json::value_t::object: return "an object";
    default: return "a number";
  }
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

std::expected<bool, std::string> read_flag(const replies::Json& v) {
  if (!v.is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", json_kind(v)));
  return v.get<bool>();
}

}  // namespace

std::expected<bool, std::string> parse_local_models_config(std::string_view body) {
  // Read strictly like every reply of the service: a key given twice (the switch or any other) is refused rather
  // than silently taking one of the values.
  auto read = replies::read_json(body);
  if (!read) {
    switch (read.error().kind) {
      case replies::ParseFault::Kind::RepeatedKey: return std::unexpected(std::move(read.error().message));
      case replies::ParseFault::Kind::Empty: return std::unexpected(std::string("EOF while parsing a value"));
      case replies::ParseFault::Kind::NotJson: return std::unexpected(std::string("the body is not valid JSON"));
    }
  }
  const replies::Json& doc = *read;
  if (doc.is_object()) {
    auto it = doc.find(kMember);
    if (it == doc.end()) return true;
    return read_flag(*it);
  }
  if (doc.is_array()) {
    if (doc.empty()) return true;
    if (doc.size() > 1) return std::unexpected(std::string("trailing elements in the array"));
    return read_flag(doc.front());
  }
  return std::unexpected(fmt::format("invalid type: {}, expected an object", json_kind(doc)));
}

namespace {

struct RefreshJob {
  std::shared_ptr<LocalModelsConfig> config;
  std::string url;
  net::HttpClientOptions http_options;
  asio::any_io_executor blocking;
  std::shared_ptr<runtime::Clock> clock;
};

// One round: fetch, check, parse, store. Every failure is a warning and leaves the value as it was.
asio::awaitable<void> refresh_once(std::shared_ptr<RefreshJob> job) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = job->url;
  request.timeout = std::chrono::milliseconds(0);
  // A body that breaks off is the body's failure, not the transport's: the status still decides first.
  request.keep_head_on_body_error = true;
  auto client = net::HttpClient::create(job->http_options);
  if (!client) {
    log::warn(kTarget, "local config fetch failed: {}", client.error());
    co_return;
  }
  auto sending = client->send(job->blocking, std::move(request));
  std::expected<net::HttpResponse, std::string> response = co_await std::move(sending);
  if (!response) {
    log::warn(kTarget, "local config fetch failed: {}", response.error());
    co_return;
  }
  if (response->status < 200 || response->status > 299) {
    log::warn(kTarget, "local config fetch status {} {}", response->status, reason_phrase(response->status));
    co_return;
  }
  if (response->body_error) {
    log::warn(kTarget, "local config parse failed: {}", *response->body_error);
    co_return;
  }
  auto parsed = parse_local_models_config(response->body);
  if (!parsed) {
    log::warn(kTarget, "local config parse failed: {}", parsed.error());
    co_return;
  }
  job->config->set_parakeet_enabled(*parsed);
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::write(log::Level::Debug, kTarget, "local config refreshed", {log::kv("parakeet_enabled", *parsed)});
  }
}

asio::awaitable<void> refresh_loop(std::shared_ptr<RefreshJob> job) {
  // Catch-up ticks: a tick that fell due during a slow request comes at once after it.
  runtime::Instant next = job->clock->now();
  while (true) {
    co_await job->clock->sleep_until(next);
    next += kLocalConfigRefreshPeriod;
    auto round = refresh_once(job);
    co_await std::move(round);
  }
}

}  // namespace

asio::awaitable<void> local_config_refresh_loop(std::shared_ptr<LocalModelsConfig> config, std::string api_base_url,
                                                net::HttpClientOptions http_options, asio::any_io_executor blocking,
                                                std::shared_ptr<runtime::Clock> clock) {
  auto job = std::make_shared<RefreshJob>(RefreshJob{
      .config = std::move(config),
      .url = std::move(api_base_url) + "/v1/config/local-models",
      .http_options = std::move(http_options),
      .blocking = std::move(blocking),
      .clock = clock ? std::move(clock) : runtime::Clock::system(),
  });
  return refresh_loop(std::move(job));
}

}  // namespace nuvek::local
