// The input device list the dashboard offers for microphone selection.
#pragma once

#include "boundary/declare.hpp"
#include "platform/capture.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

namespace nuvek::audio {

struct InputDeviceInfo {
  std::string name;  // as the capture layer reports it; the text start_capture compares with
  bool is_default = false;
  friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

inline auto declaration(boundary::Tag<InputDeviceInfo>) {
  return boundary::record("InputDeviceInfo", "nuvek_core::audio::devices",
                          boundary::fields(boundary::field(&InputDeviceInfo::name, "name"),
                                           boundary::field(&InputDeviceInfo::is_default, "is_default")));
}

// Every input device, in the capture layer's order; never a partial list.
std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices(platform::CaptureBackend& backend);

// The body of the "audio_list_devices" command: the list as a JSON array, or "portaudio: " and the failure.
std::expected<nlohmann::ordered_json, std::string> audio_list_devices(platform::CaptureBackend& backend);
std::expected<nlohmann::ordered_json, std::string> audio_list_devices();

}  // namespace nuvek::audio
