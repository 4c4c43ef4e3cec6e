// The parts of an http(s) address the packaged context needs: its scheme, host, port and path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::config {

struct HttpOrigin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  bool explicit_port = false;
  std::string path;
  // "host" or "host:port", as an origin names it.
  std::string authority() const { return explicit_port ? host + ":" + std::to_string(port) : host; }
};

// "http" or "https", "://", a host name (letters, digits, "." and "-") with an optional port, then an optional
// path; anything else is none.
std::optional<HttpOrigin> parse_http_origin(std::string_view url);

}  // namespace nuvek::config
