// The three sound settings as the front-end reads and writes them, and the bodies of the commands
// "sound_settings_get" and "sound_settings_set".
//
// Reading a `SoundSettings` from JSON needs all three fields, refuses a field given twice, ignores fields it
// does not know and names the expected type when a value has the wrong one ("struct SoundSettings" for the
// record as a whole). Duplicates can only be seen in the raw text: a parsed JSON value has already kept just
// one of them, so a dispatcher that can hand over the argument's raw text should use `parse_sound_settings`.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace nuvek::audio {

namespace sound_keys {
inline constexpr std::string_view kEnabled = "settings.soundFeedbackEnabled";
inline constexpr std::string_view kTheme = "settings.soundTheme";
inline constexpr std::string_view kVolume = "settings.soundVolume";
}  // namespace sound_keys

// The defaults when a key is absent or holds another JSON type.
inline constexpr bool kDefaultSoundEnabled = false;
inline constexpr std::string_view kDefaultSoundTheme = "subtle";
inline constexpr double kDefaultSoundVolume = 0.5;

struct SoundSettings {
  bool enabled = kDefaultSoundEnabled;
  std::string theme = std::string(kDefaultSoundTheme);
  double volume = kDefaultSoundVolume;  // stored and returned as given; clamped only when played

  friend bool operator==(const SoundSettings&, const SoundSettings&) = default;
};

// {"enabled": …, "theme": …, "volume": …}, in this order.
nlohmann::ordered_json to_json(const SoundSettings& settings);

// From an already parsed value (duplicates can no longer be seen).
std::expected<SoundSettings, std::string> sound_settings_from_json(const nlohmann::ordered_json& value);
// From the argument's raw JSON text, refusing a field given twice.
std::expected<SoundSettings, std::string> parse_sound_settings(std::string_view raw);

// Never fails: each absent or unreadable key gives its default; the stored volume is returned unclamped.
SoundSettings sound_settings_get(const settings::Settings& settings);
// Stores "enabled", then "theme", then "volume", each only after the one before was saved. The first failure
// answers "store: " and the store's error; the keys saved before it keep their new values.
std::expected<void, std::string> sound_settings_set(const settings::Settings& settings, const SoundSettings& value);

}  // namespace nuvek::audio
