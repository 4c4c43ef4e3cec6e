#include "platform/linux/x11/x11_connection_internal.hpp"
#include "platform/linux/x11/x11_desktop.hpp"

namespace nuvek::platform {

bool x11_display_reachable(const std::optional<std::string>& display) {
  auto dpy = x11::open_display(display);
  if (!dpy) return false;
  x11::close_display(*dpy);
  return true;
}

std::expected<DesktopInput, std::string> open_x11_desktop_input(X11Options options) {
  auto clipboard = X11Clipboard::open(options);
  if (!clipboard) return std::unexpected(clipboard.error());
  auto keys = XTestKeySynthFactory::open(options, *clipboard);
  if (!keys) return std::unexpected(keys.error());
  DesktopInput input;
  input.clipboard = *clipboard;
  input.keys = *keys;
  input.hook = std::make_shared<XInput2HookSource>(options);
  input.at_quit = [clipboard = *clipboard, keys = *keys] {
    clipboard->hand_over();
    keys->restore_keymap();
  };
  return input;
}

}  // namespace nuvek::platform
