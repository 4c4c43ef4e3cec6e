#include "platform/linux/x11/x11_connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace nuvek::platform::x11 {

namespace {

// Each connection of these layers is used by one thread at a time, so the error belongs to that thread.
thread_local int x11_connection_last_error = 0;

int x11_connection_record_error(Display*, XErrorEvent* event) {
  x11_connection_last_error = event->error_code;
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(x11_connection_record_error);
  });
}

}  // namespace

std::expected<Display*, std::string> open_display(const std::optional<std::string>& display) {
  install_error_handler();
  const char* name = display ? display->c_str() : nullptr;
  Display* dpy = XOpenDisplay(name);
  if (!dpy) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open X display \"{}\"", shown ? shown : ""));
  }
  return dpy;
}

int take_error() { return std::exchange(x11_connection_last_error, 0); }

std::string sync_error(Display* dpy, const char* what) {
  XSync(dpy, False);
  int code = take_error();
  if (code == 0) return {};
  char text[128] = {};
  XGetErrorText(dpy, code, text, sizeof text);
  return fmt::format("{}: X error {} ({})", what, code, text);
}

}  // namespace nuvek::platform::x11
