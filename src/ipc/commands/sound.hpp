// The sound-feedback and ducking commands: how their record arrives as an argument and how it is described to
// the front-end's typed bindings.
#pragma once

#include "audio/sound_settings.hpp"
#include "ipc/decode.hpp"
#include "ipc/types.hpp"

namespace nuvek::ipc {

// The `value` of "sound_settings_set": all three fields required, unknown members ignored; an object is read by
// `audio::parse_sound_settings`, an array by the record reader of the dispatcher. A field given twice cannot be
// refused here: the request arrives parsed, and the parser has kept only the last of the repeats.
template <>
struct ArgDecoder<audio::SoundSettings> {
  static std::expected<audio::SoundSettings, std::string> decode(const Json& v);
};

// `SoundSettings` in the module path nuvek_core::ipc::sound_settings: "enabled" boolean, "theme" text,
// "volume" 64-bit float, in this order, without documentation text.
TypeDescription describe_sound_settings(TypeCatalogue& catalogue);

}  // namespace nuvek::ipc
