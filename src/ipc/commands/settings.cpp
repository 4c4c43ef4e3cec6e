/*
 * Binds the dictation settings to the command table, most of them through two templates that turn
 * a plain getter or setter function into a handler. A getter's result becomes the JSON reply; a
 * setter decodes its argument, gathers the settings store and replies null or the error. Rows that
 * need another argument name, a further service or a special JSON conversion are written out by
 * hand. No setting is cached here: each call goes to the store.
 */
#include "ipc/commands/commands.hpp"
#include "ipc/decode.hpp"

#include "settings/commands.hpp"
#include "vad/vad.hpp"

// The settings rows of the dictation road: paste, clean-up, creator mode, audio device, theme, language, overlay
// position and the voice-activity gate. The translate settings, ducking and sounds are bound by their areas.
namespace nuvek::ipc {
namespace {

using settings::Settings;

// Setters have no value to report, so success is an explicit null and failure carries the setter's
// own error.
CommandResult unit_or_error(const settings::CommandResult& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

// The function is copied into the handler, which outlives this call. Its result must convert to
// Json directly; an optional needs a row of its own through optional_json.
template <class Get>
void bind_getter(CommandTable& table, std::string_view name, Get get) {
  table.bind_sync(std::string(name), [get](CommandContext& c) -> CommandResult {
    auto s = c.service<Settings>("settings");
    return Json(get(*s));
  });
}

// T occurs only inside the handler and cannot be deduced, so each caller names it. It decides how
// the argument is decoded, and the argument must be called "value" in the request.
template <class T, class Set>
void bind_setter(CommandTable& table, std::string_view name, Set set) {
  table.bind_sync(std::string(name), [set](CommandContext& c) -> CommandResult {
    auto value = c.arg<T>("value");
    auto s = c.service<Settings>("settings");
    return unit_or_error(set(*s, value));
  });
}

}  // namespace

void bind_settings_commands(CommandTable& table) {
  bind_getter(table, "auto_submit_get", settings::auto_submit_get);
  bind_setter<std::string>(table, "auto_submit_set", settings::auto_submit_set);
  bind_getter(table, "clipboard_restore_get", settings::clipboard_restore_get);
  bind_setter<bool>(table, "clipboard_restore_set", settings::clipboard_restore_set);
  bind_getter(table, "paste_method_get", settings::paste_method_get);
  bind_setter<std::string>(table, "paste_method_set", settings::paste_method_set);
  bind_getter(table, "filler_cleanup_get", settings::filler_cleanup_get);
  bind_setter<bool>(table, "filler_cleanup_set", settings::filler_cleanup_set);
  bind_getter(table, "fuzzy_dictionary_get", settings::fuzzy_dictionary_get);
  bind_setter<bool>(table, "fuzzy_dictionary_set", settings::fuzzy_dictionary_set);
  // Bound by hand because the reply goes through number_json, not the plain Json conversion of
  // bind_getter. The matching setter needs no such step and uses the template.
  table.bind_sync("fuzzy_threshold_get", [](CommandContext& c) -> CommandResult {
    auto s = c.service<Settings>("settings");
    return number_json(settings::fuzzy_threshold_get(*s));
  });
  bind_setter<double>(table, "fuzzy_threshold_set", settings::fuzzy_threshold_set);
  bind_getter(table, "trailing_space_get", settings::trailing_space_get);
  bind_setter<bool>(table, "trailing_space_set", settings::trailing_space_set);
  bind_getter(table, "creator_mode_get", settings::creator_mode_get);
  bind_setter<bool>(table, "creator_mode_set", settings::creator_mode_set);
  bind_getter(table, "creator_signature_get", settings::creator_signature_get);
  bind_setter<std::string>(table, "creator_signature_set", settings::creator_signature_set);
  bind_getter(table, "theme_get", settings::theme_get);
  bind_setter<std::string>(table, "theme_set", settings::theme_set);
  // The stored language may be absent, so the reply is built by optional_json instead of
  // bind_getter.
  table.bind_sync("language_get", [](CommandContext& c) -> CommandResult {
    auto s = c.service<Settings>("settings");
    return optional_json(settings::language_get(*s));
  });
  bind_setter<std::string>(table, "language_set", settings::language_set);

  table.bind_sync("audio_device_get_selected", [](CommandContext& c) -> CommandResult {
    auto s = c.service<Settings>("settings");
    return optional_json(settings::audio_device_get_selected(*s));
  });
  table.bind_sync("audio_device_set_selected", [](CommandContext& c) -> CommandResult {
    // The name is optional: a request without one reaches the setter as an empty optional, which a
    // bind_setter row could not express.
    auto name = c.optional_arg<std::string>("name");
    auto s = c.service<Settings>("settings");
    return unit_or_error(settings::audio_device_set_selected(*s, name));
  });

  bind_getter(table, "overlay_position_get", settings::overlay_position_get);
  // Besides the store, this setter needs the app handle and the registered placement service, and
  // its argument is called "position", so the template does not fit.
  table.bind_sync("overlay_position_set", [](CommandContext& c) -> CommandResult {
    auto position = c.arg<std::string>("position");
    auto s = c.service<Settings>("settings");
    auto place = c.service<settings::PlaceOverlay>("placeOverlay");
    return unit_or_error(settings::overlay_position_set(*s, position, c.app(), *place));
  });

  table.bind_sync("vad_get", [](CommandContext& c) -> CommandResult {
    auto s = c.service<Settings>("settings");
    return Json(vad::vad_get(*s));
  });
  // The argument is called "enabled" here, not "value"; renaming it would break the callers of
  // this row.
  table.bind_sync("vad_set", [](CommandContext& c) -> CommandResult {
    auto enabled = c.arg<bool>("enabled");
    auto s = c.service<Settings>("settings");
    return unit_or_error(vad::vad_set(*s, enabled));
  });
}

}  // namespace nuvek::ipc
