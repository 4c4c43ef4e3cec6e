/*
 * Holds the tone styles and the translation settings behind their commands. Tone style commands go
 * through ToneStyleStore, which maps rows to records and logs database failures instead of
 * returning them, and they announce each save or delete with an event. The translation settings
 * are written through a bundle of callbacks, so the order of writes, event and tray rebuild is
 * kept apart from the settings and the shell that carry them out. The target language is read from
 * the settings at the moment it is needed.
 */
#include "workflows/workflows.hpp"

#include "log/log.hpp"
#include "platform/random.hpp"
#include "strings/white_space.hpp"

namespace nuvek::workflows {

namespace {

constexpr std::string_view kToneStylesLog = "nuvek_core::workflows::tone_style";
using Json = nlohmann::ordered_json;

}  // namespace

std::optional<ToneStyleRecord> ToneStyleStore::get(std::string_view id) const {
  auto row = get_tone_style(db_, id);
  // A database error and a missing style look the same to the caller: both give none. Any source
  // other than "server" counts as custom, the rule tone_styles_list also follows.
  if (!row || !*row) return std::nullopt;
  const auto& r = **row;
  return ToneStyleRecord{r.id, r.display_name, r.prompt_text, r.icon_system_name, r.source != "server"};
}

void ToneStyleStore::upsert(const ToneStyleRecord& record, std::optional<int64_t> created_at) const {
  ToneStyleRow row{record.id,
                   record.display_name,
                   record.prompt_text,
                   record.icon_system_name,
                   record.is_custom ? "custom" : "server",
                   std::nullopt,
                   created_at};
  if (auto r = upsert_tone_style(db_, row); !r)
    log::warn(kToneStylesLog, "ToneStyleStore::upsert failed: {}", r.error().display());
}

void ToneStyleStore::remove(std::string_view id) const {
  if (auto r = delete_tone_style(db_, id); !r)
    log::warn(kToneStylesLog, "ToneStyleStore::delete failed: {}", r.error().display());
}

std::vector<ToneStyleRow> ToneStyleStore::list() const {
  auto rows = list_tone_styles(db_);
  // A failed read gives an empty list, so callers cannot tell it from a store without styles.
  if (!rows) return {};
  return std::move(*rows);
}

Json to_json(const ToneStyleDto& dto) { return boundary::write(dto); }

std::expected<ToneStyleDto, std::string> tone_style_dto_from_json(const Json& value) {
  return boundary::read<ToneStyleDto>(value);
}

std::vector<ToneStyleDto> tone_styles_list(const ToneStyleStore& store) {
  std::vector<ToneStyleDto> out;
  for (auto& row : store.list()) {
    // Reduces the stored source to the two values the page receives, so a row with any other text
    // is listed as "custom".
    std::string source = row.source == "server" ? "server" : "custom";
    out.push_back(ToneStyleDto{std::move(row.id), std::move(row.display_name), std::move(row.prompt_text),
                               std::move(row.icon_system_name), std::move(source)});
  }
  return out;
}

std::expected<std::string, std::string> tone_styles_save(const ToneStyleStore& store, const EventPort& events,
                                                         const ToneStyleDto& dto) {
  // Blank covers text made only of white space as well as empty text. The check comes first, so a
  // rejected style writes nothing and sends no event.
  if (strings::is_blank(dto.display_name) || strings::is_blank(dto.prompt_text))
    return std::unexpected(std::string("Name and prompt required"));
  // A blank id means a new style and gets a fresh UUID; any other id is kept as sent, so the save
  // addresses that style. The id is returned because the page cannot know a generated one.
  std::string id = strings::is_blank(dto.id) ? platform::random_uuid_v4_or_abort() : dto.id;
  // The system writes only custom styles, whatever source the page sent.
  store.upsert(ToneStyleRecord{id, dto.display_name, dto.prompt_text, dto.icon_system_name, true}, unix_seconds_now());
  events.emit(kToneStylesChangedEvent, Json(nullptr));
  return id;
}

void tone_styles_delete(const ToneStyleStore& store, const EventPort& events, std::string_view id) {
  store.remove(id);
  events.emit(kToneStylesChangedEvent, Json(nullptr));
}

// ---- translate settings ------------------------------------------------------------------------------------

Json to_json(const TranslateSettings& value) { return boundary::write(value); }

std::expected<TranslateSettings, std::string> translate_settings_from_json(const Json& value) {
  return boundary::read<TranslateSettings>(value);
}

TranslateSettings translate_settings_get(const settings::Settings& settings) {
  TranslateSettings out;
  out.enabled = settings.get(settings::keys::kTranslateEnabled);
  out.target_language = settings.get(settings::keys::kTranslateTargetLanguage);
  return out;
}

TranslateSettingsEffects translate_settings_effects(settings::Settings settings, platform::AppHandle app,
                                                    std::function<std::expected<void, std::string>()> rebuild_tray) {
  TranslateSettingsEffects e;
  // Each callback captures its own copy of the handle by value, so the bundle can be kept after
  // this function has returned.
  e.write_enabled = [settings](bool v) { return settings.set(settings::keys::kTranslateEnabled, v); };
  e.write_target = [settings](const std::string& v) {
    return settings.set(settings::keys::kTranslateTargetLanguage, v);
  };
  e.emit_changed = [app] { return app.emit(kTranslateSettingsChangedEvent, Json(nullptr)); };
  e.rebuild_tray = std::move(rebuild_tray);
  return e;
}

std::expected<void, std::string> translate_settings_set(const TranslateSettingsEffects& effects,
                                                        const TranslateSettings& value) {
  constexpr std::string_view kCmd = "nuvek_core::workflows::translate_settings";
  // Both writes are tried before either error is looked at. If the first succeeds and the second
  // fails, one setting has changed, so the event and the tray rebuild must still run for the
  // display to match what is stored.
  auto enabled = effects.write_enabled(value.enabled);
  auto target = effects.write_target(value.target_language);
  if (auto r = effects.emit_changed(); !r) log::warn(kCmd, "translate_settings_set: emit failed: {}", r.error());
  // An empty function is allowed and means there is no tray to rebuild; calling it unchecked would
  // throw.
  if (effects.rebuild_tray) {
    if (auto r = effects.rebuild_tray(); !r)
      log::warn(kCmd, "translate_settings_set: tray rebuild failed: {}", r.error());
  }
  // Only the settings writes decide the result; event and tray failures are just logged. If both
  // writes failed, the error of the enabled flag is returned and the other is dropped.
  if (!enabled) return std::unexpected("store: " + enabled.error());
  if (!target) return std::unexpected("store: " + target.error());
  return {};
}

std::function<domain::Language()> translate_target_reader(settings::Settings settings) {
  // The setting is read on every call and not captured once, so a new target language applies to
  // the next use without building the reader again. A stored code that does not map to a language
  // falls back to English.
  return [settings] {
    return domain::language_from_wire(settings.get(settings::keys::kTranslateTargetLanguage))
        .value_or(domain::Language::English);
  };
}

}  // namespace nuvek::workflows
