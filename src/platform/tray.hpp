// The shell's notification-area icon and its menus as the core uses them. A menu is a value built whole and set
// whole on an icon; the shell creates its native objects from it. Clicks on an entry or on the icon are delivered
// to the icon's handlers on the main thread.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuvek::platform {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // A native check box; none for a plain item.
  std::optional<bool> checked;
  std::optional<std::string> accelerator;
  bool operator==(const MenuItem&) const = default;
};

struct MenuSeparator {
  bool operator==(const MenuSeparator&) const = default;
};

struct MenuEntry;

struct Submenu {
  std::string id;
  std::string title;
  bool enabled = true;
  std::vector<MenuEntry> entries;
  bool operator==(const Submenu&) const;
};

struct MenuEntry {
  std::variant<MenuItem, MenuSeparator, Submenu> value;
  bool operator==(const MenuEntry&) const = default;
};

// Spelled out rather than defaulted: clang 16 (the fuzz build's compiler) crashes on a defaulted comparison of
// this recursive type.
inline bool Submenu::operator==(const Submenu& other) const {
  return id == other.id && title == other.title && enabled == other.enabled && entries == other.entries;
}

struct Menu {
  std::vector<MenuEntry> entries;
  bool operator==(const Menu&) const = default;
};

// The menu as JSON ({"kind":"item","id":…,"text":…,"enabled":…}, {"kind":"separator"},
// {"kind":"submenu","id":…,"title":…,"enabled":…,"entries":[…]}), for logs and the command bridge.
Json menu_to_json(const Menu& menu);
// The item with this id at any depth (the first in menu order), or nothing.
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);

struct TrayMenuEvent {
  std::string id;
};

enum class MouseButton : uint8_t { Left, Right, Middle };
enum class MouseButtonState : uint8_t { Down, Up };

struct TrayIconEvent {
  enum class Kind : uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string icon_id;
  // For clicks and double clicks.
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
  PhysicalPosition position;
};

// Both receive the application handle through which the icon reaches the windows and the shared services.
using TrayMenuHandler = std::function<void(const AppHandle&, const TrayMenuEvent&)>;
using TrayIconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconOptions {
  std::string id;
  // Rows from the top, four bytes per pixel (R, G, B, A); exactly width × height × 4 bytes.
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const Menu> menu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  // Off: the menu opens on a right click only, and a left click is the application's.
  bool menu_on_left_click = true;
  // Where the desktop's tray reports no left click (an AppIndicator): the id of the menu entry that a middle
  // click on the icon activates instead, one whose action is the left click's. None: no such binding.
  std::optional<std::string> secondary_activation_item;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Replaces the whole menu.
  virtual ShellResult set_menu(std::shared_ptr<const Menu> menu) = 0;
  virtual ShellResult set_tooltip(std::optional<std::string> tooltip) = 0;
};

// The shell's tray facility. Callable from any thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates the shell's native menu objects for `menu`.
  virtual std::expected<std::shared_ptr<const Menu>, std::string> create_menu(Menu menu) = 0;
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(TrayIconOptions options) = 0;
  virtual std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) const = 0;
};

// The tray facility registered as shared state; when none is, this machine's headless tray is registered first.
std::shared_ptr<TrayHost> tray_host(const AppHandle& app);

}  // namespace nuvek::platform
