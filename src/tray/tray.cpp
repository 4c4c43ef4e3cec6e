/*
 * Installs the tray icon and keeps its menu current. build_tray hands the shell a finished menu
 * and both click handlers, then subscribes to three change events. Each listener, like rebuild,
 * runs build_menu again, looks the icon up by kTrayId and swaps the whole menu, so no icon or menu
 * is held here between calls. The listeners have nobody to report to and go through
 * rebuild_logged, while rebuild returns its errors to the caller.
 */
#include "tray/tray.hpp"

#include "log/log.hpp"
#include "tray/tray_internal.hpp"

namespace nuvek::tray {

namespace detail {

// The menu is built before the icon is looked up, so a build failure is logged even when there is
// no icon to receive it.
void rebuild_logged(const platform::AppHandle& app, std::string_view build_warning, std::string_view set_warning) {
  auto menu = build_menu(app);
  if (!menu) {
    log::warn(kTarget, "{}{}", build_warning, menu.error());
    return;
  }
  auto icon = platform::tray_host(app)->icon_by_id(kTrayId);
  if (!icon) return;
  if (auto r = icon->set_menu(std::move(*menu)); !r) log::warn(kTarget, "{}{}", set_warning, r.error());
}

}  // namespace detail

namespace {

void on_workflows_changed(const platform::AppHandle& app, const platform::Json&) {
  detail::rebuild_logged(
      app, "tray: build_menu after workflows_changed failed: ", "tray: set_menu after workflows_changed failed: ");
}
void on_active_workflow_changed(const platform::AppHandle& app, const platform::Json&) {
  detail::rebuild_logged(app, "tray: build_menu after active_workflow_changed failed: ",
                         "tray: set_menu after active_workflow_changed failed: ");
}
void on_translate_settings_changed(const platform::AppHandle& app, const platform::Json&) {
  detail::rebuild_logged(app, "tray: build_menu after translate_settings_changed failed: ",
                         "tray: set_menu after translate_settings_changed failed: ");
}

}  // namespace

std::expected<void, std::string> build_tray(const platform::AppHandle& app) {
  auto menu = build_menu(app);
  if (!menu) return std::unexpected(menu.error());
  const auto& pixels = tray_icon_rgba();
  platform::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.rgba.assign(pixels.begin(), pixels.end());
  options.width = kIconSize;
  options.height = kIconSize;
  options.menu = std::move(*menu);
  options.menu_on_left_click = false;
  // A tray without left clicks shows the dashboard on a middle click: "Open Nuvek" does what the left click does.
  options.secondary_activation_item = "open";
  options.on_menu_event = &on_tray_menu_event;
  options.on_icon_event = &on_tray_icon_event;
  if (auto icon = platform::tray_host(app)->create_icon(std::move(options)); !icon)
    return std::unexpected(icon.error());
  // The listeners come last: when the menu or the icon fails, build_tray has already returned and
  // no event handler stays registered.
  app.listen("workflows_changed", &on_workflows_changed);
  app.listen("active_workflow_changed", &on_active_workflow_changed);
  app.listen("translate_settings_changed", &on_translate_settings_changed);
  return {};
}

std::expected<void, std::string> rebuild(const platform::AppHandle& app) {
  auto menu = build_menu(app);
  if (!menu) {
    log::warn(detail::kTarget, "tray::rebuild: build_menu failed: {}", menu.error());
    return std::unexpected(menu.error());
  }
  auto icon = platform::tray_host(app)->icon_by_id(kTrayId);
  if (!icon) return {};
  // A set_menu error is only returned, not logged here as a build_menu error is.
  return icon->set_menu(std::move(*menu));
}

}  // namespace nuvek::tray
