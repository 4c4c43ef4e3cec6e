// The service's switch for the local model: fetched at start and every 1800 s; the last good answer stays in
// force through every failure.
#include "local/local.hpp"
#include "log/log.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuvek::local {

namespace {

constexpr std::string_view kTarget = "nuvek_core::local::config";
constexpr std::string_view kMember = "parakeet_enabled";

struct DuplicateMember {
  std::string name;
};

std::string_view json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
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

std::expected<bool, std::string> read_flag(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", json_kind(v)));
  return v.get<bool>();
}

}  // namespace

std::expected<bool, std::string> parse_local_models_config(std::string_view body) {
  nlohmann::json doc;
  try {
    // A member named twice at the top level is refused rather than silently taking one of the values.
    std::vector<std::string> seen;
    doc = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1) {
        auto name = parsed.get<std::string>();
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) throw DuplicateMember{name};
        seen.push_back(std::move(name));
      }
      return true;
    });
  } catch (const DuplicateMember& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.name));
  } catch (const nlohmann::json::parse_error&) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return std::unexpected(std::string("EOF while parsing a value"));
    }
    return std::unexpected(std::string("the body is not valid JSON"));
  }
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

asio::awaitable<void> local_config_refresh_loop(std::shared_ptr<LocalModelsConfig> config, std::string api_base_url,
                                                net::HttpClientOptions http_options, asio::any_io_executor blocking,
                                                std::shared_ptr<runtime::Clock> clock) {
  if (!clock) clock = runtime::Clock::system();
  // Catch-up ticks: a tick that fell due during a slow request comes at once after it.
  runtime::Instant next = clock->now();
  while (true) {
    co_await clock->sleep_until(next);
    next += kLocalConfigRefreshPeriod;

    net::HttpRequest request;
    request.method = "GET";
    request.url = api_base_url + "/v1/config/local-models";
    request.timeout = std::chrono::milliseconds(0);
    auto client = net::HttpClient::create(http_options);
    if (!client) {
      log::warn(kTarget, "local config fetch failed: {}", client.error());
      continue;
    }
    auto response = co_await client->send(blocking, std::move(request));
    if (!response) {
      log::warn(kTarget, "local config fetch failed: {}", response.error());
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      log::warn(kTarget, "local config fetch status {} {}", response->status, reason_phrase(response->status));
      continue;
    }
    auto parsed = parse_local_models_config(response->body);
    if (!parsed) {
      log::warn(kTarget, "local config parse failed: {}", parsed.error());
      continue;
    }
    config->set_parakeet_enabled(*parsed);
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::write(log::Level::Debug, kTarget, "local config refreshed", {log::kv("parakeet_enabled", *parsed)});
    }
  }
}

}  // namespace nuvek::local
