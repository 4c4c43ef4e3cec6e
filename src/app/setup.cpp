#include "app/setup.hpp"

#include "app/overlay.hpp"
#include "log/log.hpp"
#include "settings/commands.hpp"
#include "settings/settings.hpp"

namespace nuvek::app {
namespace {

constexpr std::string_view kTarget = "nuvek_core";

}  // namespace

std::expected<void, std::string> setup(const platform::AppHandle& app, const auth::Session&) {
  auto settings = std::make_shared<settings::Settings>(settings::Settings::open(app.paths()));
  app.manage(settings);
  // The overlay-position command places the window the same way start-up does.
  app.manage(std::make_shared<settings::PlaceOverlay>(
      [](platform::Window& overlay, std::string_view position) { place_overlay(overlay, position); }));

  // Place the overlay: absent or unreadable counts as "bottom".
  if (auto overlay = app.get_window("overlay")) {
    place_overlay(*overlay, settings->get_string(settings::keys::kOverlayPosition).value_or("bottom"));
  }

  // The backdrop behind the overlay's page; a desktop without the effect only loses the look.
  if (auto overlay = app.get_window("overlay")) {
    if (auto r = overlay->set_backdrop("acrylic"); !r) log::warn(kTarget, "failed to apply acrylic to overlay: {}", r.error());
  }

  log::info(kTarget, "Nuvek ready", {log::kv("version", app.config().package.version)});
  return {};
}

}  // namespace nuvek::app
