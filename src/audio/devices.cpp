#include "audio/devices.hpp"

#include "audio/recorder.hpp"

namespace nuvek::audio {

std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices(platform::CaptureBackend& backend) {
  // No default device, or an unreadable default name, only means nothing is marked.
  std::optional<std::string> default_name;
  if (auto d = backend.default_input_device()) {
    if (auto name = backend.device_name(*d)) default_name = std::move(*name);
  }
  auto devices = backend.input_devices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<InputDeviceInfo> out;
  out.reserve(devices->size());
  for (const auto& d : *devices) {
    auto name = backend.device_name(d);
    if (!name) return std::unexpected(name.error());
    bool is_default = default_name && *default_name == *name;
    out.push_back(InputDeviceInfo{std::move(*name), is_default});
  }
  return out;
}

std::expected<nlohmann::ordered_json, std::string> audio_list_devices(platform::CaptureBackend& backend) {
  auto list = list_input_devices(backend);
  if (!list) return std::unexpected(std::string(kCaptureLayerWord) + ": " + list.error());
  return boundary::write(*list);
}

std::expected<nlohmann::ordered_json, std::string> audio_list_devices() {
  return audio_list_devices(platform::system_capture_backend());
}

}  // namespace nuvek::audio
