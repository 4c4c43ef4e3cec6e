// The setup hook: builds the shared services in their fixed order once the event loop is ready, starts the
// threads and tasks, and places the overlay.
#pragma once

#include "auth/session.hpp"
#include "platform/desktop_input.hpp"
#include "platform/shell.hpp"

#include <expected>
#include <string>

namespace nuvek::app {

// The overlay's backdrop: a dark, partly transparent tint over the acrylic effect.
inline constexpr platform::BackdropTint kOverlayBackdropTint{24, 24, 28, 140};

struct SetupOptions {
  // The clipboard, keys and hotkey source the shell in use goes with: the headless shell keeps the virtual
  // desktop and the key-event socket; a desktop shell on X11 asks for the X11 layers.
  platform::DesktopInputLayer desktop_input = platform::DesktopInputLayer::Virtual;
};

// Runs on the main thread after the typed events are mounted. An error ends start-up with its text. The desktop
// input in use is registered as a `platform::DesktopInput` service (its `at_quit` is for the end of the run).
std::expected<void, std::string> setup(const platform::AppHandle& app, const auth::Session& session,
                                       const SetupOptions& options = {});

}  // namespace nuvek::app
