// A fixed list of input devices in place of PortAudio's, for runs that must show a known set of microphones.
#include "platform/headless/listed_capture.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace nuvek::platform {
namespace {

constexpr std::string_view kCaptureDevicesVariable = "NUVEK_CAPTURE_DEVICES";
constexpr uint32_t kListedRate = 48000;

class ListedBackend final : public CaptureBackend {
 public:
  explicit ListedBackend(std::vector<ListedInputDevice> devices) : devices_(std::move(devices)) {}

  std::expected<std::vector<DeviceId>, std::string> input_devices() override {
    std::vector<DeviceId> ids;
    for (size_t i = 0; i < devices_.size(); ++i) ids.push_back(DeviceId{std::to_string(i)});
    return ids;
  }
  std::optional<DeviceId> default_input_device() override {
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].is_default) return DeviceId{std::to_string(i)};
    return std::nullopt;
  }
  std::expected<std::string, std::string> device_name(const DeviceId& device) override {
    auto d = find(device);
    if (!d) return std::unexpected(std::string("unknown device"));
    return d->name;
  }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const DeviceId& device) override {
    if (!find(device)) return std::unexpected(std::string("unknown device"));
    return std::vector<InputConfigRange>{{kListedRate, kListedRate, 1, SampleFormat::F32}};
  }
  std::expected<InputConfig, std::string> default_input_config(const DeviceId& device) override {
    if (!find(device)) return std::unexpected(std::string("unknown device"));
    return InputConfig{kListedRate, 1, SampleFormat::F32};
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId& device,
                                                                              const InputConfig&, DataCallback,
                                                                              ErrorCallback) override {
    auto d = find(device);
    if (!d) return std::unexpected(std::string("unknown device"));
    return std::unexpected("device `" + d->name + "` is a listed stand-in and records nothing");
  }

 private:
  const ListedInputDevice* find(const DeviceId& device) const {
    if (device.key.empty() || device.key.size() > 9 || device.key.find_first_not_of("0123456789") != std::string::npos)
      return nullptr;
    size_t i = std::stoul(device.key);
    return i < devices_.size() ? &devices_[i] : nullptr;
  }

  std::vector<ListedInputDevice> devices_;
};

// Every operation reports why the layer could not start.
class FailedBackend final : public CaptureBackend {
 public:
  explicit FailedBackend(std::string error) : error_(std::move(error)) {}
  std::expected<std::vector<DeviceId>, std::string> input_devices() override { return std::unexpected(error_); }
  std::optional<DeviceId> default_input_device() override { return std::nullopt; }
  std::expected<std::string, std::string> device_name(const DeviceId&) override { return std::unexpected(error_); }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const DeviceId&) override {
    return std::unexpected(error_);
  }
  std::expected<InputConfig, std::string> default_input_config(const DeviceId&) override {
    return std::unexpected(error_);
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId&, const InputConfig&,
                                                                              DataCallback, ErrorCallback) override {
    return std::unexpected(error_);
  }

 private:
  std::string error_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_failed_capture_backend(std::string error) {
  return std::make_unique<FailedBackend>(std::move(error));
}

std::expected<std::vector<ListedInputDevice>, std::string> parse_listed_input_devices(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!json.is_array()) return std::unexpected(std::string("not a list of devices"));
  std::vector<ListedInputDevice> out;
  bool have_default = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const auto& e = json[i];
    const std::string at = "device " + std::to_string(i);
    if (!e.is_object()) return std::unexpected(at + " is not an object");
    for (const auto& [key, value] : e.items())
      if (key != "name" && key != "is_default") return std::unexpected(at + ": unknown member `" + key + "`");
    auto name = e.find("name");
    if (name == e.end() || !name->is_string()) return std::unexpected(at + ": `name` must be text");
    auto is_default = e.find("is_default");
    if (is_default == e.end() || !is_default->is_boolean())
      return std::unexpected(at + ": `is_default` must be a boolean");
    ListedInputDevice d{name->get<std::string>(), is_default->get<bool>()};
    if (d.is_default && have_default) return std::unexpected(at + ": a second default device");
    have_default |= d.is_default;
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<std::optional<std::vector<ListedInputDevice>>, std::string> capture_devices_from_env() {
  const char* v = std::getenv(kCaptureDevicesVariable.data());
  if (v == nullptr || *v == '\0') return std::optional<std::vector<ListedInputDevice>>{};
  auto parsed = parse_listed_input_devices(v);
  if (!parsed) return std::unexpected(std::string(kCaptureDevicesVariable) + ": " + parsed.error());
  return std::optional<std::vector<ListedInputDevice>>{std::move(*parsed)};
}

std::unique_ptr<CaptureBackend> make_listed_capture_backend(std::vector<ListedInputDevice> devices) {
  return std::make_unique<ListedBackend>(std::move(devices));
}

}  // namespace nuvek::platform
