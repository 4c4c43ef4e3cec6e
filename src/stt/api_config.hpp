// Build settings of the maker's service as the desktop client speaks to it. The base address comes from the
// CMake cache variable NUVEK_API_BASE_URL; every client of the service derives its addresses from it.
#pragma once

#include <string_view>

#ifndef NUVEK_API_BASE_URL
#error "NUVEK_API_BASE_URL must be defined by the build (CMake cache variable of the same name)"
#endif
#ifndef NUVEK_DESKTOP_PLATFORM
#error "NUVEK_DESKTOP_PLATFORM must be defined by the build (CMake cache variable of the same name)"
#endif

namespace nuvek::stt {

// The service's HTTPS base address: scheme and host (and port), no trailing slash.
inline constexpr std::string_view kApiBaseUrl = NUVEK_API_BASE_URL;
// The identifier of this desktop client that the service expects from the sign-in and the recogniser.
inline constexpr std::string_view kDesktopPlatform = NUVEK_DESKTOP_PLATFORM;
// The application version the service is told about.
inline constexpr std::string_view kClientAppVersion = "3.0.0-dev.0";

}  // namespace nuvek::stt
