// The input device list the dashboard offers for microphone selection.
#pragma once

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

// {"name": …, "is_default": …}, in that order.
void to_json(nlohmann::ordered_json& j, const InputDeviceInfo& info);

// Every input device, in the capture layer's order; never a partial list.
std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices(platform::CaptureBackend& backend);

// The body of the "audio_list_devices" command: the list as a JSON array, or "portaudio: " and the failure.
std::expected<nlohmann::ordered_json, std::string> audio_list_devices(platform::CaptureBackend& backend);
std::expected<nlohmann::ordered_json, std::string> audio_list_devices();

}  // namespace nuvek::audio
