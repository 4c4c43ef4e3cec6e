// The global translate settings: the two keys, their command form, and what the set command touches besides them
// (the change event and the tray's menu).
#pragma once

#include "boundary/declare.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace nuvek::workflows {

inline constexpr std::string_view kTranslateSettingsChangedEvent = "translate_settings_changed";

struct TranslateSettings {
  bool enabled = false;
  // A Language wire name, stored as sent.
  std::string target_language = std::string(settings::keys::kTranslateTargetLanguage.fallback);
  bool operator==(const TranslateSettings&) const = default;
};
inline auto declaration(boundary::Tag<TranslateSettings>) {
  return boundary::record(
      "TranslateSettings", "nuvek_core::ipc::translate",
      boundary::fields(boundary::field(&TranslateSettings::enabled, "enabled"),
                       boundary::field(&TranslateSettings::target_language, "target_language",
                                       " A dictation language in its lowercase wire form, e.g. \"english\" or "
                                       "\"ukrainian\"; defaults to \"english\".")),
      {.documentation = " Wire type for the translate_settings_get / translate_settings_set pair."});
}
nlohmann::ordered_json to_json(const TranslateSettings& value);
std::expected<TranslateSettings, std::string> translate_settings_from_json(const nlohmann::ordered_json& value);

TranslateSettings translate_settings_get(const settings::Settings& settings);

// What the set command touches besides the two keys. Each reports its failure as a text.
struct TranslateSettingsEffects {
  std::function<std::expected<void, std::string>(bool)> write_enabled;
  std::function<std::expected<void, std::string>(const std::string&)> write_target;
  std::function<std::expected<void, std::string>()> emit_changed;
  std::function<std::expected<void, std::string>()> rebuild_tray;  // may be empty: no tray
};
TranslateSettingsEffects translate_settings_effects(settings::Settings settings, platform::AppHandle app,
                                                    std::function<std::expected<void, std::string>()> rebuild_tray);
// Both writes, the event and the tray rebuild all run; the first write error is reported ("store: …").
std::expected<void, std::string> translate_settings_set(const TranslateSettingsEffects& effects,
                                                        const TranslateSettings& value);

// How the tray rebuilds its menu, registered by whoever owns the tray; absent, nothing is rebuilt.
struct TrayRebuildHook {
  std::function<std::expected<void, std::string>(const platform::AppHandle&)> rebuild;
};

}  // namespace nuvek::workflows
