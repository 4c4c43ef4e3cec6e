#include "config/app_context.hpp"

#include "origin.hpp"

#include <charconv>

namespace nuvek::config {

std::optional<HttpOrigin> parse_http_origin(std::string_view url) {
  HttpOrigin o;
  if (url.starts_with("https://")) {
    o.scheme = "https";
    o.port = 443;
  } else if (url.starts_with("http://")) {
    o.scheme = "http";
    o.port = 80;
  } else {
    return std::nullopt;
  }
  url.remove_prefix(o.scheme.size() + 3);
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  o.path = slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  const auto colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
  for (char ch : host) {
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    if (!ok) return std::nullopt;
  }
  o.host = std::string(host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    o.port = static_cast<uint16_t>(value);
    o.explicit_port = true;
  }
  return o;
}

std::expected<std::string, std::string> content_security_policy(std::string_view api_base_url,
                                                                const ShellOrigins& origins) {
  auto api = parse_http_origin(api_base_url);
  if (!api) return std::unexpected("service address `" + std::string(api_base_url) + "` does not parse");
  auto with = [](std::string sources, const std::string& origin) {
    return origin.empty() ? sources : sources + " " + origin;
  };
  const std::string host = api->authority();
  return "default-src " + with("'self' ipc:", origins.ipc) +                   //
         "; img-src " + with(with("'self' asset:", origins.asset), "data:") +  //
         "; style-src 'self' 'unsafe-inline'"                                  //
         "; script-src 'self'"                                                 //
         "; connect-src " +
         with("'self' ipc:", origins.ipc) + " https://" + host + " wss://" + host;
}

}  // namespace nuvek::config
