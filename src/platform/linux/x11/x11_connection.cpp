#include "platform/linux/x11/x11_connection_internal.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace nuvek::platform::x11 {

namespace {

// Each connection of these layers is used by one thread at a time, so the error belongs to that thread.
thread_local int x11_connection_last_error = 0;

int x11_connection_record_error(Display*, XErrorEvent* event) {
  x11_connection_last_error = event->error_code;
  return 0;
}

std::mutex& x11_connection_lost_mutex() {
  static std::mutex m;
  return m;
}
std::set<Display*>& x11_connection_lost_set() {
  static std::set<Display*> lost;
  return lost;
}

// Called by Xlib once the connection broke, after the process-wide handler (which a toolkit may have set to end
// the process). Returning leaves the connection marked broken: its calls return at once from then on.
void x11_connection_note_lost(Display* dpy, void*) {
  std::lock_guard lock(x11_connection_lost_mutex());
  x11_connection_lost_set().insert(dpy);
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
  XSetIOErrorExitHandler(dpy, x11_connection_note_lost, nullptr);
  return dpy;
}

void close_display(Display* dpy) {
  if (!dpy) return;
  XCloseDisplay(dpy);
  // Only after the close: a later connection may be given the same address.
  std::lock_guard lock(x11_connection_lost_mutex());
  x11_connection_lost_set().erase(dpy);
}

bool connection_lost(Display* dpy) {
  std::lock_guard lock(x11_connection_lost_mutex());
  return x11_connection_lost_set().contains(dpy);
}

int take_error() { return std::exchange(x11_connection_last_error, 0); }

std::string sync_error(Display* dpy, const char* what) {
  XSync(dpy, False);
  if (connection_lost(dpy)) {
    take_error();
    return fmt::format("{}: the connection to the X server was lost", what);
  }
  int code = take_error();
  if (code == 0) return {};
  char text[128] = {};
  XGetErrorText(dpy, code, text, sizeof text);
  return fmt::format("{}: X error {} ({})", what, code, text);
}

}  // namespace nuvek::platform::x11
