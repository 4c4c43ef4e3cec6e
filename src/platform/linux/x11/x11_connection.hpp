// What the X11 layers share: opening a connection, and X protocol errors that are recorded for the calling
// thread instead of ending the process (Xlib's default handler exits). Private to this folder.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <optional>
#include <string>

namespace nuvek::platform::x11 {

// Opens `display` ($DISPLAY when unset); the error names the display that did not answer.
std::expected<Display*, std::string> open_display(const std::optional<std::string>& display);

// The code of the last X error reported on this thread since the last call (0: none).
int take_error();
// Round trip, then the error that came back for this thread's requests, as text; empty when none.
std::string sync_error(Display* dpy, const char* what);

}  // namespace nuvek::platform::x11
