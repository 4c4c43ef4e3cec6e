// The configuration compiled into the program: identity, version, the two windows, the content-security policy,
// the updater's settings, the default window icon and the embedded front-end.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nuvek::config {

// How the shell in use spells its IPC and asset origins in their plain-http form. A shell that serves
// everything from the page's own origin names none ('self' covers it).
struct ShellOrigins {
  std::string ipc;
  std::string asset;
};

// The values a build chooses; `build_settings()` gives this build's.
struct BuildSettings {
  std::string version;
  std::string identifier;
  std::string publisher;
  std::string package_name;
  std::string dev_url;
  // The maker's service, "https://host[:port]"; its origin goes into the policy and the update feed.
  std::string api_base_url;
  std::string update_feed_segment;
  // Empty: no key, so the updater entry has no "pubkey".
  std::string update_pubkey;
  ShellOrigins shell_origins;
};

BuildSettings build_settings();

std::string_view product_version();

// The pages' policy: five directives, the service's host over https and wss in "connect-src". Fails when the
// service address has no host.
std::expected<std::string, std::string> content_security_policy(std::string_view api_base_url,
                                                                const ShellOrigins& origins);

// The default window icon: 16 x 16, 8-bit RGBA, every pixel opaque.
inline constexpr uint32_t kWindowIconSize = 16;
std::span<const uint8_t> default_window_icon_rgba();

// Builds the packaged context; fails when a value that is parsed does not parse (the version, the development
// address, the service address).
std::expected<platform::AppConfig, std::string> app_context(const BuildSettings& settings,
                                                            const platform::AssetTable& assets);
// This build's context, with the embedded front-end.
std::expected<platform::AppConfig, std::string> app_context();

}  // namespace nuvek::config
