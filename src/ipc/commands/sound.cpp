/*
 * Exposes the sound feedback and audio ducking settings as synchronous commands. The sound
 * settings travel as a whole record, decoded on the way in and written through the boundary layer
 * on the way out, while ducking is a single boolean. Both setters end in the same helper, which
 * turns their result into a reply.
 */
#include "audio/duck.hpp"
#include "audio/sound_settings.hpp"
#include "ipc/commands/commands.hpp"
#include "settings/settings.hpp"

// sound_settings_get, sound_settings_set, duck_audio_get, duck_audio_set. Each gathers its JSON argument first,
// then the settings store; the bodies themselves live with the audio area.
namespace nuvek::ipc {

namespace {

// Taken by value so that the error text can be moved into the reply; success becomes null.
CommandResult sound_unit_or_error(std::expected<void, std::string> done) {
  if (!done) return fail(std::move(done.error()));
  return Json(nullptr);
}

}  // namespace

void bind_sound_commands(CommandTable& table) {
  table.bind_sync("sound_settings_get", [](CommandContext& c) -> CommandResult {
    auto settings = c.service<settings::Settings>("settings");
    return boundary::write(audio::sound_settings_get(*settings));
  });
  table.bind_sync("sound_settings_set", [](CommandContext& c) -> CommandResult {
    // The whole record is decoded before the store is reached, so a setter call always replaces
    // enabled, theme and volume together.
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
