#include "audio/sound_settings.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace nuvek::audio {

namespace {

using json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kFields = {"enabled", "theme", "volume"};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string wrong_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<void, std::string> store_result(std::expected<void, std::string> saved) {
  if (!saved) return std::unexpected("store: " + saved.error());
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const SoundSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = s.enabled;
  out["theme"] = s.theme;
  out["volume"] = s.volume;
  return out;
}

std::expected<SoundSettings, std::string> sound_settings_from_json(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(wrong_type(value, "struct SoundSettings"));
  }
  // Members in the order they came: the first one of the wrong type decides, before any missing one is named.
  SoundSettings out;
  std::array<bool, kFields.size()> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const json& v = it.value();
    if (it.key() == kFields[0]) {
      if (!v.is_boolean()) return std::unexpected(wrong_type(v, "a boolean"));
      out.enabled = v.get<bool>();
      seen[0] = true;
    } else if (it.key() == kFields[1]) {
      if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
      out.theme = v.get<std::string>();
      seen[1] = true;
    } else if (it.key() == kFields[2]) {
      if (!v.is_number()) return std::unexpected(wrong_type(v, "f64"));
      out.volume = v.get<double>();
      seen[2] = true;
    }
  }
  for (size_t i = 0; i < kFields.size(); ++i)
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
  return out;
}

std::expected<SoundSettings, std::string> parse_sound_settings(std::string_view raw) {
  // The parser keeps only the last of repeated keys, so repeats are caught while it reads: keys at depth 1 are
  // the top-level object's fields.
  std::array<bool, kFields.size()> seen{};
  std::optional<std::string> repeated;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (key != kFields[i]) continue;
        if (seen[i]) repeated = key;
        seen[i] = true;
      }
    }
    return true;
  };
  json value;  // members in the order they came
  try {
    value = json::parse(raw, watch);
  } catch (const json::parse_error& e) {
    // The parser counts bytes from 1; messages give offsets from 0, as everywhere else.
    return std::unexpected(fmt::format("invalid JSON at byte {}", e.byte > 0 ? e.byte - 1 : 0));
  } catch (const json::exception&) {
    // Well-formed text the reader still refuses: a number beyond every numeric type.
    return std::unexpected(std::string("invalid JSON: number out of range"));
  }
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  return sound_settings_from_json(value);
}

SoundSettings sound_settings_get(const settings::Settings& s) {
  SoundSettings out;
  out.enabled = s.get_bool(sound_keys::kEnabled).value_or(kDefaultSoundEnabled);
  out.theme = s.get_string(sound_keys::kTheme).value_or(std::string(kDefaultSoundTheme));
  out.volume = s.get_f64(sound_keys::kVolume).value_or(kDefaultSoundVolume);
  return out;
}

std::expected<void, std::string> sound_settings_set(const settings::Settings& s, const SoundSettings& value) {
  if (auto r = store_result(s.set_bool(sound_keys::kEnabled, value.enabled)); !r) return r;
  if (auto r = store_result(s.set_string(sound_keys::kTheme, value.theme)); !r) return r;
  return store_result(s.set_f64(sound_keys::kVolume, value.volume));
}

}  // namespace nuvek::audio
