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

#if !defined(NUVEK_OPENAI_BASE_URL) || !defined(NUVEK_DEEPGRAM_BASE_URL) || !defined(NUVEK_ELEVENLABS_BASE_URL)
#error "the providers' base addresses must be defined by the build (NUVEK_OPENAI_BASE_URL and the others)"
#endif

namespace nuvek::stt {

// The service's HTTPS base address: scheme and host (and port), no trailing slash.
inline constexpr std::string_view kApiBaseUrl = NUVEK_API_BASE_URL;
// The identifier of this desktop client that the service expects from the sign-in and the recogniser.
inline constexpr std::string_view kDesktopPlatform = NUVEK_DESKTOP_PLATFORM;
// The application version the service is told about.
inline constexpr std::string_view kClientAppVersion = "3.0.0-dev.0";

// The speech providers' public API base addresses, for recognisers paid with the user's own key.
inline constexpr std::string_view kOpenAiBaseUrl = NUVEK_OPENAI_BASE_URL;
inline constexpr std::string_view kDeepgramBaseUrl = NUVEK_DEEPGRAM_BASE_URL;
inline constexpr std::string_view kElevenLabsBaseUrl = NUVEK_ELEVENLABS_BASE_URL;

}  // namespace nuvek::stt
