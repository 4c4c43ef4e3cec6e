// What the tray's files share.
#pragma once

#include "tray/tray.hpp"

#include <string_view>

namespace nuvek::tray::detail {

inline constexpr std::string_view kTarget = "nuvek_core::tray";

// Builds a new menu and sets it on the icon; each failure is logged with its own text. Nothing without an icon.
void rebuild_logged(const platform::AppHandle& app, std::string_view build_warning, std::string_view set_warning);

}  // namespace nuvek::tray::detail
