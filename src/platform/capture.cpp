// What the capture interface defines itself: the sample formats' names and the capture layers combined (the
// virtual microphone, when configured, in front of another layer's devices).
#include "platform/capture.hpp"

#include <array>

namespace nuvek::platform {

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 11> kNames = {"I8",  "I16", "I24", "I32", "I64", "U8",
                                                              "U16", "U32", "U64", "F32", "F64"};
  auto i = static_cast<size_t>(format);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

namespace {

// Device keys are prefixed by the part that owns them, so that a key is never handed to the wrong part.
constexpr std::string_view kVirtualPrefix = "v/";
constexpr std::string_view kRealPrefix = "r/";

class SystemBackend final : public CaptureBackend {
 public:
  SystemBackend(std::unique_ptr<CaptureBackend> virtual_mic, std::unique_ptr<CaptureBackend> real)
      : virtual_(std::move(virtual_mic)), real_(std::move(real)) {}

  std::expected<std::vector<DeviceId>, std::string> input_devices() override {
    std::vector<DeviceId> devices;
    if (virtual_) {
      auto listed = virtual_->input_devices();
      if (!listed) return std::unexpected(listed.error());
      for (auto& d : *listed) devices.push_back(wrap(kVirtualPrefix, d));
    }
    auto listed = real_->input_devices();
    if (!listed) {
      // Without a working PortAudio the virtual microphone is still a complete list.
      if (virtual_) return devices;
      return std::unexpected(listed.error());
    }
    for (auto& d : *listed) devices.push_back(wrap(kRealPrefix, d));
    return devices;
  }

  std::optional<DeviceId> default_input_device() override {
    if (virtual_) {
      if (auto d = virtual_->default_input_device()) return wrap(kVirtualPrefix, *d);
    }
    if (auto d = real_->default_input_device()) return wrap(kRealPrefix, *d);
    return std::nullopt;
  }

  std::expected<std::string, std::string> device_name(const DeviceId& device) override {
    auto [part, inner] = route(device);
    if (!part) return std::unexpected(std::string("unknown device"));
    return part->device_name(inner);
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const DeviceId& device) override {
    auto [part, inner] = route(device);
    if (!part) return std::unexpected(std::string("unknown device"));
    return part->supported_input_configs(inner);
  }

  std::expected<InputConfig, std::string> default_input_config(const DeviceId& device) override {
    auto [part, inner] = route(device);
    if (!part) return std::unexpected(std::string("unknown device"));
    return part->default_input_config(inner);
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId& device,
                                                                              const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    auto [part, inner] = route(device);
    if (!part) return std::unexpected(std::string("unknown device"));
    return part->build_input_stream(inner, config, std::move(on_data), std::move(on_error));
  }

 private:
  static DeviceId wrap(std::string_view prefix, const DeviceId& d) { return DeviceId{std::string(prefix) + d.key}; }

  std::pair<CaptureBackend*, DeviceId> route(const DeviceId& device) const {
    if (device.key.starts_with(kVirtualPrefix) && virtual_) {
      return {virtual_.get(), DeviceId{device.key.substr(kVirtualPrefix.size())}};
    }
    if (device.key.starts_with(kRealPrefix)) return {real_.get(), DeviceId{device.key.substr(kRealPrefix.size())}};
    return {nullptr, DeviceId{}};
  }

  std::unique_ptr<CaptureBackend> virtual_;
  std::unique_ptr<CaptureBackend> real_;
};

}  // namespace

std::unique_ptr<CaptureBackend> combine_capture_backends(std::unique_ptr<CaptureBackend> virtual_mic,
                                                         std::unique_ptr<CaptureBackend> real) {
  return std::make_unique<SystemBackend>(std::move(virtual_mic), std::move(real));
}

}  // namespace nuvek::platform
