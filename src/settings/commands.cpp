/*
 * Turns each settings-screen command into one read or write of a typed key on the `Settings`
 * handle passed in; nothing is cached here. A read takes its fallback from the key's definition,
 * and a write goes through `store_result`, which gives store errors a common form. Overlay
 * position and theme add rules of their own: both map unknown stored text to the fallback on
 * reading, but on writing the position is corrected while the theme is refused.
 */
#include "settings/commands.hpp"

namespace nuvek::settings {
namespace {

// Success passes through as an empty result; a failed save with the error "device id: x" would
// come out as "store: device id: x".
CommandResult store_result(std::expected<void, std::string> saved) {
  if (!saved) return std::unexpected("store: " + saved.error());
  return {};
}

}  // namespace

bool creator_mode_get(const Settings& s) { return s.get(keys::kCreatorMode); }
CommandResult creator_mode_set(const Settings& s, bool v) { return store_result(s.set(keys::kCreatorMode, v)); }

// This key does not treat empty text as absent, so `value_or` makes a missing signature and a
// stored empty one look the same to the caller.
std::string creator_signature_get(const Settings& s) { return s.get(keys::kCreatorSignature).value_or(std::string()); }
CommandResult creator_signature_set(const Settings& s, std::string_view v) {
  return store_result(s.set(keys::kCreatorSignature, v));
}

bool filler_cleanup_get(const Settings& s) { return s.get(keys::kFillerCleanupEnabled); }
CommandResult filler_cleanup_set(const Settings& s, bool v) {
  return store_result(s.set(keys::kFillerCleanupEnabled, v));
}

bool trailing_space_get(const Settings& s) { return s.get(keys::kAppendTrailingSpaceEnabled); }
CommandResult trailing_space_set(const Settings& s, bool v) {
  return store_result(s.set(keys::kAppendTrailingSpaceEnabled, v));
}

bool fuzzy_dictionary_get(const Settings& s) { return s.get(keys::kFuzzyDictionaryEnabled); }
CommandResult fuzzy_dictionary_set(const Settings& s, bool v) {
  return store_result(s.set(keys::kFuzzyDictionaryEnabled, v));
}

double fuzzy_threshold_get(const Settings& s) { return s.get(keys::kFuzzyDictionaryThreshold); }
// A NaN or infinite value is stored as JSON null, which is not a number, so the next read gives
// the fallback 0.35.
CommandResult fuzzy_threshold_set(const Settings& s, double v) {
  return store_result(s.set(keys::kFuzzyDictionaryThreshold, v));
}

bool clipboard_restore_get(const Settings& s) { return s.get(keys::kRestorePreviousClipboardEnabled); }
CommandResult clipboard_restore_set(const Settings& s, bool v) {
  return store_result(s.set(keys::kRestorePreviousClipboardEnabled, v));
}

std::string paste_method_get(const Settings& s) { return s.get(keys::kPasteMethod); }
CommandResult paste_method_set(const Settings& s, std::string_view v) {
  return store_result(s.set(keys::kPasteMethod, v));
}

std::string auto_submit_get(const Settings& s) { return s.get(keys::kAutoSubmitKey); }
CommandResult auto_submit_set(const Settings& s, std::string_view v) {
  return store_result(s.set(keys::kAutoSubmitKey, v));
}

std::optional<std::string> audio_device_get_selected(const Settings& s) { return s.get(keys::kAudioDeviceName); }
CommandResult audio_device_set_selected(const Settings& s, const std::optional<std::string>& name) {
  return store_result(s.set(keys::kAudioDeviceName, name.value_or(std::string())));
}

// The match is case-sensitive: "Top" becomes "bottom".
std::string normalise_overlay_position(std::string_view position) {
  if (position == "top" || position == "off") return std::string(position);
  return std::string(keys::kOverlayPosition.fallback);
}

std::string overlay_position_get(const Settings& s) {
  return normalise_overlay_position(s.get(keys::kOverlayPosition));
}

CommandResult overlay_position_set(const Settings& s, std::string_view position, platform::Window* overlay,
                                   const PlaceOverlay& place) {
  const std::string value = normalise_overlay_position(position);
  // Saving comes first, so the window never moves to a position that was not stored.
  if (auto saved = store_result(s.set(keys::kOverlayPosition, value)); !saved) return saved;
  if (!overlay) return {};
  if (value == "off") {
    (void)overlay->hide();
  } else if (place) {
    // An empty `std::function` throws when called, hence the test of `place` before this.
    place(*overlay, value);
  }
  return {};
}

CommandResult overlay_position_set(const Settings& s, std::string_view position, const platform::AppHandle& app,
                                   const PlaceOverlay& place) {
  auto overlay = app.get_window(kOverlayWindowLabel);
  // The local keeps the lookup result until the inner call returns, as only a raw pointer is
  // passed on.
  return overlay_position_set(s, position, overlay.get(), place);
}

namespace {
bool known_theme(std::string_view t) { return t == "system" || t == "light" || t == "dark"; }
}  // namespace

std::string theme_get(const Settings& s) {
  std::string stored = s.get(keys::kTheme);
  return known_theme(stored) ? stored : std::string(keys::kTheme.fallback);
}

CommandResult theme_set(const Settings& s, std::string_view value) {
  // Checked before the store is touched, so this error carries no "store: " prefix.
  if (!known_theme(value))
    return std::unexpected("theme must be one of system|light|dark, got `" + std::string(value) + "`");
  return store_result(s.set(keys::kTheme, value));
}

std::optional<std::string> language_get(const Settings& s) { return s.get(keys::kLanguage); }
// Storing empty text clears the choice, because this key reads empty as absent.
CommandResult language_set(const Settings& s, std::string_view v) { return store_result(s.set(keys::kLanguage, v)); }

}  // namespace nuvek::settings
