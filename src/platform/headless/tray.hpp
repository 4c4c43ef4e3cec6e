// The tray of this machine's headless shell: no notification area, so icons are records of what was asked of
// them (menu, tooltip, options), logged on the shell's target and kept for tests and the command bridge, which
// "click" entries and the icon through it.
#pragma once

#include "platform/tray.hpp"

#include <mutex>

namespace nuvek::platform {

class HeadlessTrayIcon final : public TrayIcon {
 public:
  explicit HeadlessTrayIcon(TrayIconOptions options);
  const std::string& id() const override { return id_; }
  ShellResult set_menu(std::shared_ptr<const Menu> menu) override;
  ShellResult set_tooltip(std::optional<std::string> tooltip) override;

  std::shared_ptr<const Menu> menu() const;
  // How many menus were set after the first.
  size_t menu_replacements() const;
  std::optional<std::string> tooltip() const;
  std::optional<std::string> title() const;
  bool menu_on_left_click() const;
  std::vector<uint8_t> rgba() const;
  uint32_t width() const;
  uint32_t height() const;
  // How many times a click opened the menu.
  size_t menu_openings() const;

 private:
  friend class HeadlessTray;
  const std::string id_;
  const TrayIconOptions options_;  // handlers, image, flags (the menu and tooltip below are current)
  mutable std::mutex mutex_;
  std::shared_ptr<const Menu> menu_;
  std::optional<std::string> tooltip_;
  size_t replacements_ = 0;
  size_t openings_ = 0;
  std::optional<std::string> fail_set_menu_;
};

class HeadlessTray final : public TrayHost {
 public:
  std::expected<std::shared_ptr<const Menu>, std::string> create_menu(Menu menu) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(TrayIconOptions options) override;
  std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) const override;
  std::shared_ptr<HeadlessTrayIcon> headless_icon(std::string_view id) const;

  // A click on the menu entry `id` of icon `icon_id`, delivered to its menu handler on the main thread. Refused
  // (nothing delivered) when there is no such icon, or its current menu has no enabled item with that id.
  ShellResult click_menu_item(const AppHandle& app, std::string_view icon_id, std::string_view id) const;
  // An icon event (its `icon_id` names the icon), delivered to the icon handler on the main thread. A right click
  // going up opens the menu, as does a left one when the icon shows its menu on a left click.
  ShellResult icon_event(const AppHandle& app, TrayIconEvent event) const;

  // The next create_menu, create_icon or set_menu (of any icon) fails with `message`.
  void fail_next_create_menu(std::string message);
  void fail_next_create_icon(std::string message);
  void fail_next_set_menu(std::string_view icon_id, std::string message);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HeadlessTrayIcon>> icons_;
  std::optional<std::string> fail_create_menu_;
  std::optional<std::string> fail_create_icon_;
};

// The registered tray facility when it is the headless one.
std::shared_ptr<HeadlessTray> headless_tray(const AppHandle& app);

}  // namespace nuvek::platform
