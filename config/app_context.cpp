#include "config/app_context.hpp"

#include "assets/assets.hpp"
#include "config/permissions.hpp"
#include "config/version.hpp"
#include "origin.hpp"

// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace nuvek::config {
namespace {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release and build label.
bool is_semver(std::string_view v) {
  static const std::regex re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-((0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(v.begin(), v.end(), re);
}

std::expected<platform::DevServer, std::string> parse_dev_server(const std::string& url) {
  auto origin = parse_http_origin(url);
  if (!origin) return std::unexpected("development address `" + url + "` does not parse");
  return platform::DevServer{origin->scheme, origin->host, origin->port, origin->path};
}

std::vector<platform::WindowConfig> window_definitions() {
  platform::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Nuvek";
  main.width = 1100;
  main.height = 720;
  main.min_size = {{880, 560}};

  platform::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "Nuvek Overlay";
  overlay.width = 200;
  overlay.height = 54;
  overlay.visible = false;
  overlay.focus = false;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.shadow = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  return {main, overlay};
}

// The updater's entry: the feed under the service's host, the key when there is one, the install mode.
platform::Json updater_entry(const HttpOrigin& api, const BuildSettings& s) {
  platform::Json entry = platform::Json::object();
  entry["endpoints"] =
      platform::Json::array({"https://" + api.authority() + "/v1/updates/windows/" + s.update_feed_segment +
                             "?current_version={{current_version}}&target={{target}}&arch={{arch}}"});
  // A placeholder key would only make every check fail later, against a host that is not there: without a key
  // the entry has none and the updater says so.
  if (!s.update_pubkey.empty()) entry["pubkey"] = s.update_pubkey;
  entry["windows"] = {{"installMode", "passive"}};
  return entry;
}

}  // namespace

std::string_view product_version() { return kVersion; }

BuildSettings build_settings() {
  return {kVersion,           kAppIdentifier, kPublisher, kPackageName, "http://localhost:1420/", kApiBaseUrl,
          kUpdateFeedSegment, kUpdatePubkey,  {}};
}

std::expected<platform::AppConfig, std::string> app_context(const BuildSettings& settings,
                                                            const platform::AssetTable& assets) {
  platform::AppConfig c;
  c.identifier = settings.identifier;
  c.package = {"Nuvek", settings.version, "Nuvek \u2014 voice dictation for Windows", settings.publisher,
               settings.package_name};
  if (!is_semver(c.package.version))
    return std::unexpected("version `" + c.package.version + "` is not a semantic version");
  auto dev = parse_dev_server(settings.dev_url);
  if (!dev) return std::unexpected(dev.error());
  c.dev_server = std::move(*dev);
  c.frontend_dist = "../dist";
  auto api = parse_http_origin(settings.api_base_url);
  if (!api) return std::unexpected("service address `" + settings.api_base_url + "` does not parse");
  auto policy = content_security_policy(settings.api_base_url, settings.shell_origins);
  if (!policy) return std::unexpected(policy.error());
  c.content_security_policy = std::move(*policy);

  c.windows = window_definitions();
  c.permissions = packaged_permissions();
  // Beside this file, in config/icons/: the window icon's artwork drawn large by scripts/make-icons.py.
  c.bundle_icons = {"icons/icon.png", "icons/icon.ico"};
  c.plugins["updater"] = updater_entry(*api, settings);
  c.default_window_icon = {kWindowIconSize, kWindowIconSize, default_window_icon_rgba()};
  c.assets = assets;
  return c;
}

std::expected<platform::AppConfig, std::string> app_context() {
  return app_context(build_settings(), assets::embedded_table());
}

}  // namespace nuvek::config
