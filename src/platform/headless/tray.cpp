#include "platform/headless/tray.hpp"

#include "log/log.hpp"

namespace nuvek::platform {

namespace {

constexpr std::string_view kTarget = "nuvek_core::shell";

// Text for the log: control characters of menu texts would break the line.
std::string dump_for_log(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Until a desktop shell registers its own tray, the application's tray is this stand-in.
std::shared_ptr<TrayHost> tray_host(const AppHandle& app) {
  if (auto host = app.try_state<TrayHost>()) return host;
  app.manage<TrayHost>(std::make_shared<HeadlessTray>());  // a racing caller's registration wins; both read it
  return app.try_state<TrayHost>();
}

std::shared_ptr<HeadlessTray> headless_tray(const AppHandle& app) {
  return std::dynamic_pointer_cast<HeadlessTray>(app.try_state<TrayHost>());
}

// ---- icons --------------------------------------------------------------------------------------------------

HeadlessTrayIcon::HeadlessTrayIcon(TrayIconOptions options)
    : id_(options.id), options_(options), menu_(options.menu), tooltip_(options.tooltip) {}

ShellResult HeadlessTrayIcon::set_menu(std::shared_ptr<const Menu> menu) {
  std::lock_guard lock(mutex_);
  if (fail_set_menu_) {
    std::string message = std::move(*fail_set_menu_);
    fail_set_menu_.reset();
    return std::unexpected(message);
  }
  menu_ = std::move(menu);
  ++replacements_;
  log::debug(kTarget, "tray {} menu {}", id_, menu_ ? dump_for_log(menu_to_json(*menu_)) : "none");
  return {};
}

ShellResult HeadlessTrayIcon::set_tooltip(std::optional<std::string> tooltip) {
  std::lock_guard lock(mutex_);
  tooltip_ = std::move(tooltip);
  return {};
}

std::shared_ptr<const Menu> HeadlessTrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
size_t HeadlessTrayIcon::menu_replacements() const {
  std::lock_guard lock(mutex_);
  return replacements_;
}
std::optional<std::string> HeadlessTrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
std::optional<std::string> HeadlessTrayIcon::title() const { return options_.title; }
bool HeadlessTrayIcon::menu_on_left_click() const { return options_.menu_on_left_click; }
std::vector<uint8_t> HeadlessTrayIcon::rgba() const { return options_.rgba; }
uint32_t HeadlessTrayIcon::width() const { return options_.width; }
uint32_t HeadlessTrayIcon::height() const { return options_.height; }
size_t HeadlessTrayIcon::menu_openings() const {
  std::lock_guard lock(mutex_);
  return openings_;
}

// ---- the tray -----------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<const Menu>, std::string> HeadlessTray::create_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  if (fail_create_menu_) {
    std::string message = std::move(*fail_create_menu_);
    fail_create_menu_.reset();
    return std::unexpected(message);
  }
  return std::make_shared<const Menu>(std::move(menu));
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessTray::create_icon(TrayIconOptions options) {
  std::lock_guard lock(mutex_);
  if (fail_create_icon_) {
    std::string message = std::move(*fail_create_icon_);
    fail_create_icon_.reset();
    return std::unexpected(message);
  }
  if (options.id.empty()) return std::unexpected("tray icon: empty id");
  const uint64_t expected = uint64_t{options.width} * options.height * 4;
  if (options.width == 0 || options.height == 0 || options.rgba.size() != expected)
    return std::unexpected("tray icon: image of " + std::to_string(options.rgba.size()) + " bytes is not " +
                           std::to_string(options.width) + " x " + std::to_string(options.height) + " RGBA pixels");
  for (const auto& icon : icons_)
    if (icon->id() == options.id) return std::unexpected("tray icon `" + options.id + "` exists already");
  auto icon = std::make_shared<HeadlessTrayIcon>(std::move(options));
  log::info(kTarget, "tray {} created ({}x{}, menu on left click: {})", icon->id(), icon->width(), icon->height(),
            icon->menu_on_left_click());
  if (auto menu = icon->menu()) log::debug(kTarget, "tray {} menu {}", icon->id(), dump_for_log(menu_to_json(*menu)));
  icons_.push_back(icon);
  return icon;
}

std::shared_ptr<TrayIcon> HeadlessTray::icon_by_id(std::string_view id) const { return headless_icon(id); }

std::shared_ptr<HeadlessTrayIcon> HeadlessTray::headless_icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& icon : icons_)
    if (icon->id() == id) return icon;
  return nullptr;
}

ShellResult HeadlessTray::click_menu_item(const AppHandle& app, std::string_view icon_id, std::string_view id) const {
  auto icon = headless_icon(icon_id);
  if (!icon) return std::unexpected("no tray icon `" + std::string(icon_id) + "`");
  auto menu = icon->menu();
  const MenuItem* item = menu ? find_menu_item(*menu, id) : nullptr;
  if (!item) return std::unexpected("the tray menu has no item `" + std::string(id) + "`");
  if (!item->enabled) return std::unexpected("the tray menu item `" + std::string(id) + "` is disabled");
  log::debug(kTarget, "tray {} menu item {} clicked", icon->id(), id);
  if (!icon->options_.on_menu_event) return {};
  app.run_on_main_thread(
      [app, icon, event = TrayMenuEvent{std::string(id)}] { icon->options_.on_menu_event(app, event); });
  return {};
}

ShellResult HeadlessTray::icon_event(const AppHandle& app, TrayIconEvent event) const {
  auto icon = headless_icon(event.icon_id);
  if (!icon) return std::unexpected("no tray icon `" + event.icon_id + "`");
  const bool release = event.kind == TrayIconEvent::Kind::Click && event.button_state == MouseButtonState::Up;
  const bool opens = release && (event.button == MouseButton::Right ||
                                 (event.button == MouseButton::Left && icon->menu_on_left_click()));
  if (opens) {
    std::lock_guard lock(icon->mutex_);
    ++icon->openings_;
    log::debug(kTarget, "tray {} menu opened", icon->id());
  }
  if (icon->options_.on_icon_event)
    app.run_on_main_thread([app, icon, event = std::move(event)] { icon->options_.on_icon_event(app, event); });
  return {};
}

void HeadlessTray::fail_next_create_menu(std::string message) {
  std::lock_guard lock(mutex_);
  fail_create_menu_ = std::move(message);
}
void HeadlessTray::fail_next_create_icon(std::string message) {
  std::lock_guard lock(mutex_);
  fail_create_icon_ = std::move(message);
}
void HeadlessTray::fail_next_set_menu(std::string_view icon_id, std::string message) {
  if (auto icon = headless_icon(icon_id)) {
    std::lock_guard lock(icon->mutex_);
    icon->fail_set_menu_ = std::move(message);
  }
}

}  // namespace nuvek::platform
