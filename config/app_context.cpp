#include "config/app_context.hpp"

#include "config/permissions.hpp"
#include "config/version.hpp"

#include <regex>

namespace nuvek::config {
namespace {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release and build label.
bool is_semver(std::string_view v) {
  static const std::regex re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-((0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(v.begin(), v.end(), re);
}

bool is_http_url(std::string_view u) {
  static const std::regex re(R"(^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/.*)?$)");
  return std::regex_match(u.begin(), u.end(), re);
}

}  // namespace

std::string_view product_version() { return kVersion; }

std::expected<platform::AppConfig, std::string> app_context() {
  platform::AppConfig c;
  c.identifier = "app.nuvek.desktop";
  c.package = {"Nuvek", kVersion, "Nuvek \u2014 voice dictation for Windows", "nuvek", "nuvek"};
  if (!is_semver(c.package.version)) return std::unexpected("version `" + c.package.version + "` is not a semantic version");
  const std::string dev_url = "http://localhost:1420/";
  if (!is_http_url(dev_url)) return std::unexpected("development address `" + dev_url + "` does not parse");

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

  c.windows = {main, overlay};
  c.permissions = packaged_permissions();
  return c;
}

}  // namespace nuvek::config
