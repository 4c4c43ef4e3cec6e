// Which windows are terminal emulators, told by their WM_CLASS. A terminal takes Ctrl+V as the control character
// ^V; what it pastes with instead is Shift+Insert, which every one of these binds to a paste of PRIMARY or of
// CLIPBOARD.
#include "platform/linux/x11/x11_desktop.hpp"
#include "strings/ascii.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace nuvek::platform {

namespace {

// Instance or class names, in lower case. VTE's terminals (GNOME Terminal, Xfce Terminal, Tilix, Terminator,
// Sakura, LXTerminal, MATE Terminal, Guake, Tilda) and the others a Linux desktop is likely to run.
constexpr std::string_view kTerminalClasses[] = {
    "xterm",
    "uxterm",
    "urxvt",
    "rxvt",
    "rxvt-unicode",
    "konsole",
    "kitty",
    "alacritty",
    "st",
    "st-256color",
    "wezterm",
    "org.wezfurlong.wezterm",
    "terminator",
    "tilix",
    "com.gexperts.tilix",
    "gnome-terminal",
    "gnome-terminal-server",
    "org.gnome.terminal",
    "org.gnome.console",
    "kgx",
    "xfce4-terminal",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "sakura",
    "guake",
    "tilda",
    "terminology",
    "eterm",
    "aterm",
    "mlterm",
    "cool-retro-term",
    "deepin-terminal",
    "io.elementary.terminal",
    "pantheon-terminal",
    "foot",
    "roxterm",
};

bool is_terminal_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string n = strings::ascii_lower(name);
  return std::ranges::find(kTerminalClasses, n) != std::end(kTerminalClasses);
}

}  // namespace

bool is_terminal_window_class(std::string_view instance, std::string_view window_class) {
  return is_terminal_name(instance) || is_terminal_name(window_class);
}

}  // namespace nuvek::platform
