#include "ipc/commands/sound.hpp"

#include "audio/duck.hpp"
#include "ipc/commands/commands.hpp"
#include "settings/settings.hpp"

// sound_settings_get, sound_settings_set, duck_audio_get, duck_audio_set. Each gathers its JSON argument first,
// then the settings store; the bodies themselves live with the audio area.
namespace nuvek::ipc {

std::expected<audio::SoundSettings, std::string> ArgDecoder<audio::SoundSettings>::decode(const Json& v) {
  // The array form is the dispatcher's own form of every record.
  if (v.is_array()) {
    return read_record<audio::SoundSettings>(v, "SoundSettings",
                                             {field<&audio::SoundSettings::enabled>("enabled"),
                                              field<&audio::SoundSettings::theme>("theme"),
                                              field<&audio::SoundSettings::volume>("volume")});
  }
  // The object form is read by the audio area's own reader, from the value's text: the request arrives parsed, so
  // this is the text of the value as parsed (a repeated field is already gone), not the page's own text.
  return audio::parse_sound_settings(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TypeDescription describe_sound_settings(TypeCatalogue& catalogue) {
  auto definition = [](TypeCatalogue& c) {
    return named_record({{"enabled", plain_field(primitive(PrimitiveKind::Bool))},
                         {"theme", plain_field(describe_text(c))},
                         {"volume", plain_field(primitive(PrimitiveKind::F64))}});
  };
  return catalogue.reference(
      "nuvek_core::ipc::sound_settings::SoundSettings", SourceLocation{"src/ipc/commands/sound.cpp", 1, 1}, {},
      false,
      [definition](TypeCatalogue& c, NamedTypeEntry& e) {
        e.name = "SoundSettings";
        e.module_path = "nuvek_core::ipc::sound_settings";
        e.definition = Box<TypeDescription>(definition(c));
      },
      [definition](TypeCatalogue& c, const GenericArguments&) { return definition(c); });
}

namespace {

CommandResult sound_unit_or_error(std::expected<void, std::string> done) {
  if (!done) return fail(std::move(done.error()));
  return Json(nullptr);
}

}  // namespace

void bind_sound_commands(CommandTable& table) {
  table.bind_sync("sound_settings_get", [](CommandContext& c) -> CommandResult {
    auto settings = c.service<settings::Settings>("settings");
    return audio::to_json(audio::sound_settings_get(*settings));
  });
  table.bind_sync("sound_settings_set", [](CommandContext& c) -> CommandResult {
    auto value = c.arg<audio::SoundSettings>("value");
    auto settings = c.service<settings::Settings>("settings");
    return sound_unit_or_error(audio::sound_settings_set(*settings, value));
  });
  table.bind_sync("duck_audio_get", [](CommandContext& c) -> CommandResult {
    auto settings = c.service<settings::Settings>("settings");
    return Json(audio::duck_audio_get(*settings));
  });
  table.bind_sync("duck_audio_set", [](CommandContext& c) -> CommandResult {
    auto enabled = c.arg<bool>("enabled");
    auto settings = c.service<settings::Settings>("settings");
    return sound_unit_or_error(audio::duck_audio_set(*settings, enabled));
  });
}

}  // namespace nuvek::ipc
