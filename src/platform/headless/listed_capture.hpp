// Capture backends that only list devices (NUVEK_CAPTURE_DEVICES), and one whose every operation fails.
#pragma once

#include "platform/capture.hpp"

namespace nuvek::platform {

// A device of a fixed list, as NUVEK_CAPTURE_DEVICES gives it: the fields of the boundary's InputDeviceInfo.
struct ListedInputDevice {
  std::string name;
  bool is_default = false;
  friend bool operator==(const ListedInputDevice&, const ListedInputDevice&) = default;
};

// Reads a JSON list of {"name": text, "is_default": boolean} records (no other member; at most one default).
std::expected<std::vector<ListedInputDevice>, std::string> parse_listed_input_devices(std::string_view text);
// NUVEK_CAPTURE_DEVICES read and checked: none when the variable is unset or empty; an error names the variable.
std::expected<std::optional<std::vector<ListedInputDevice>>, std::string> capture_devices_from_env();
// A backend that lists exactly these devices, in this order. Their configuration is 48 kHz mono F32; a stream on
// one of them cannot be built: they exist to be listed and chosen, not to record.
std::unique_ptr<CaptureBackend> make_listed_capture_backend(std::vector<ListedInputDevice> devices);
// A backend whose every operation fails with `error` (a layer that could not start).
std::unique_ptr<CaptureBackend> make_failed_capture_backend(std::string error);

}  // namespace nuvek::platform
