/*
 * Moves the three sound settings between JSON, the `SoundSettings` record and the settings store.
 * Incoming text is parsed with repeated keys kept, because only then can the record reader behind
 * `sound_settings_from_json` see and refuse them.
 */
#include "audio/sound_settings.hpp"

#include <fmt/format.h>

namespace nuvek::audio {

namespace {

// A save that fails with "disk full" comes back as "store: disk full"; a successful one passes
// through unchanged.
std::expected<void, std::string> store_result(std::expected<void, std::string> saved) {
  if (!saved) return std::unexpected("store: " + saved.error());
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const SoundSettings& s) { return boundary::write(s); }

std::expected<SoundSettings, std::string> sound_settings_from_json(const nlohmann::ordered_json& value) {
  return boundary::read<SoundSettings>(value);
}

std::expected<SoundSettings, std::string> parse_sound_settings(std::string_view raw) {
  nlohmann::ordered_json value;
  // `parse_error` derives from `exception`, so its handler has to stay first; otherwise every
  // syntax error would be reported as a number out of range. A fault at the parser's byte 5 is
  // reported as 4, and 0 stays 0 instead of wrapping round.
  try {
    value = boundary::parse_keeping_repeats(raw);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // The parser counts bytes from 1; messages give offsets from 0, as everywhere else.
    return std::unexpected(fmt::format("invalid JSON at byte {}", e.byte > 0 ? e.byte - 1 : 0));
  } catch (const nlohmann::ordered_json::exception&) {
    // Well-formed text the reader still refuses: a number beyond every numeric type.
    return std::unexpected(std::string("invalid JSON: number out of range"));
  }
  return sound_settings_from_json(value);
}

SoundSettings sound_settings_get(const settings::Settings& s) {
  SoundSettings out;
  out.enabled = s.get(settings::keys::kSoundFeedbackEnabled);
  out.theme = s.get(settings::keys::kSoundTheme);
  out.volume = s.get(settings::keys::kSoundVolume);
  return out;
}

std::expected<void, std::string> sound_settings_set(const settings::Settings& s, const SoundSettings& value) {
  if (auto r = store_result(s.set(settings::keys::kSoundFeedbackEnabled, value.enabled)); !r) return r;
  if (auto r = store_result(s.set(settings::keys::kSoundTheme, value.theme)); !r) return r;
  return store_result(s.set(settings::keys::kSoundVolume, value.volume));
}

}  // namespace nuvek::audio
