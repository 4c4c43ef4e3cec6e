// The tray icon with its menu. The headless shell of this machine has no notification area, so building the tray
// only records that there is none; the desktop shell's tray arrives with the tray menu itself.
#pragma once

#include "platform/shell.hpp"

#include <expected>
#include <string>

namespace nuvek::tray {

// Creates the tray icon, its menu and listeners. An error leaves the application without a tray.
std::expected<void, std::string> build_tray(const platform::AppHandle& app);

}  // namespace nuvek::tray
