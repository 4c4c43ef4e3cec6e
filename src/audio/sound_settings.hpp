// The three sound settings as the front-end reads and writes them, and the bodies of the commands
// "sound_settings_get" and "sound_settings_set".
//
// Reading a `SoundSettings` from JSON (the boundary's declared reader) needs all three fields, refuses a field
// given twice, ignores fields it does not know and names the expected type when a value has the wrong one
// ("struct SoundSettings" for the record as a whole); it also takes the three fields as an array, in order.
#pragma once

#include "boundary/declare.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace nuvek::audio {

// Stored under "settings.soundFeedbackEnabled", "settings.soundTheme" and "settings.soundVolume"; the defaults are
// the keys' (settings/keys.hpp).
struct SoundSettings {
  bool enabled = settings::keys::kSoundFeedbackEnabled.fallback;
  std::string theme = std::string(settings::keys::kSoundTheme.fallback);
  double volume = settings::keys::kSoundVolume.fallback;  // stored and returned as given; clamped only when played

  friend bool operator==(const SoundSettings&, const SoundSettings&) = default;
};

inline auto declaration(boundary::Tag<SoundSettings>) {
  return boundary::record("SoundSettings", "nuvek_core::ipc::sound_settings",
                          boundary::fields(boundary::field(&SoundSettings::enabled, "enabled"),
                                           boundary::field(&SoundSettings::theme, "theme"),
                                           boundary::field(&SoundSettings::volume, "volume")));
}

// {"enabled": …, "theme": …, "volume": …}, in this order.
nlohmann::ordered_json to_json(const SoundSettings& settings);

// From a parsed value (a repeated field is refused when the parse kept the repeats).
std::expected<SoundSettings, std::string> sound_settings_from_json(const nlohmann::ordered_json& value);
// From JSON text, refusing a field given twice; malformed text answers "invalid JSON at byte {offset}".
std::expected<SoundSettings, std::string> parse_sound_settings(std::string_view raw);

// Never fails: each absent or unreadable key gives its default; the stored volume is returned unclamped.
SoundSettings sound_settings_get(const settings::Settings& settings);
// Stores "enabled", then "theme", then "volume", each only after the one before was saved. The first failure
// answers "store: " and the store's error; the keys saved before it keep their new values.
std::expected<void, std::string> sound_settings_set(const settings::Settings& settings, const SoundSettings& value);

}  // namespace nuvek::audio
