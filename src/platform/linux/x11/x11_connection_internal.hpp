// What the X11 layers share: opening a connection, X protocol errors that are recorded for the calling thread
// instead of ending the process (Xlib's default handler exits), and a connection that broke, which is noted so
// that its owner stops using it instead of the process ending. Private to this folder.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <optional>
#include <string>

namespace nuvek::platform::x11 {

// Opens `display` ($DISPLAY when unset); the error names the display that did not answer. Close it with
// `close_display`.
std::expected<Display*, std::string> open_display(const std::optional<std::string>& display);
void close_display(Display* dpy);

// Whether the connection broke (the server went away or dropped this client). Every call on it returns at once
// from then on, answering nothing; its owner closes it.
bool connection_lost(Display* dpy);

// The code of the last X error reported on this thread since the last call (0: none).
int take_error();
// Round trip, then the error that came back for this thread's requests, as text; empty when none. A broken
// connection is an error too.
std::string sync_error(Display* dpy, const char* what);

}  // namespace nuvek::platform::x11
