// The bodies of the settings screen's commands: one getter and one setter per preference. Getters never fail and
// give the preference's default when the key is absent or holds another JSON type; setters store the value and
// save at once, answering "store: " + the store's error when the save fails.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace nuvek::settings {

using CommandResult = std::expected<void, std::string>;

inline constexpr std::string_view kOverlayWindowLabel = "overlay";

bool creator_mode_get(const Settings& settings);
CommandResult creator_mode_set(const Settings& settings, bool value);
std::string creator_signature_get(const Settings& settings);
CommandResult creator_signature_set(const Settings& settings, std::string_view value);

bool filler_cleanup_get(const Settings& settings);
CommandResult filler_cleanup_set(const Settings& settings, bool value);
bool trailing_space_get(const Settings& settings);
CommandResult trailing_space_set(const Settings& settings, bool value);
bool fuzzy_dictionary_get(const Settings& settings);
CommandResult fuzzy_dictionary_set(const Settings& settings, bool value);
// Returned and stored without clamping; the dictation pipeline clamps when it reads the key.
double fuzzy_threshold_get(const Settings& settings);
CommandResult fuzzy_threshold_set(const Settings& settings, double value);
bool clipboard_restore_get(const Settings& settings);
CommandResult clipboard_restore_set(const Settings& settings, bool value);

// Stored texts pass unchanged both ways, even empty or unrecognised ones; the pipeline interprets them.
std::string paste_method_get(const Settings& settings);
CommandResult paste_method_set(const Settings& settings, std::string_view value);
std::string auto_submit_get(const Settings& settings);
CommandResult auto_submit_set(const Settings& settings, std::string_view value);

// Nothing (the system's default input device) when absent or empty; nothing is stored as the empty text.
std::optional<std::string> audio_device_get_selected(const Settings& settings);
CommandResult audio_device_set_selected(const Settings& settings, const std::optional<std::string>& name);

// "top" and "off" as stored, anything else "bottom".
std::string overlay_position_get(const Settings& settings);
// Exactly "top" and "off" stay, every other text becomes "bottom".
std::string normalise_overlay_position(std::string_view position);
// Moves the overlay window for "top" or "bottom" on its monitor without showing it; failures are the callee's.
using PlaceOverlay = std::function<void(platform::Window& overlay, std::string_view position)>;
// Stores the normalised position; then, when there is an overlay window, hides it for "off" or places it.
// Window failures are ignored and the window is never shown here; after a failed save it is left alone.
CommandResult overlay_position_set(const Settings& settings, std::string_view position, platform::Window* overlay,
                                   const PlaceOverlay& place);
// The same, with the window labelled "overlay" looked up in the running app.
CommandResult overlay_position_set(const Settings& settings, std::string_view position, const platform::AppHandle& app,
                                   const PlaceOverlay& place);

// "system", "light" or "dark" as stored, anything else "system".
std::string theme_get(const Settings& settings);
// Refuses anything but exactly "system", "light" or "dark", storing nothing.
CommandResult theme_set(const Settings& settings, std::string_view value);

// Nothing when absent or empty; no check against the language list.
std::optional<std::string> language_get(const Settings& settings);
CommandResult language_set(const Settings& settings, std::string_view value);

}  // namespace nuvek::settings
