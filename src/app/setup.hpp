// The setup hook: builds the shared services in their fixed order once the event loop is ready, starts the
// threads and tasks, and places the overlay.
#pragma once

#include "auth/session.hpp"
#include "platform/shell.hpp"

#include <expected>
#include <string>

namespace nuvek::app {

// The overlay's backdrop: a dark, partly transparent tint over the acrylic effect.
inline constexpr platform::BackdropTint kOverlayBackdropTint{24, 24, 28, 140};

// Runs on the main thread after the typed events are mounted. An error ends start-up with its text.
std::expected<void, std::string> setup(const platform::AppHandle& app, const auth::Session& session);


}  // namespace nuvek::app
