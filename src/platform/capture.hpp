// Audio capture as the recorder needs it: input devices, their names and configurations, and input streams that
// hand each captured buffer to a callback on the capture layer's own thread.
//
// Two implementations live here: PortAudio (WASAPI on Windows, ALSA/PulseAudio elsewhere) and a virtual
// microphone that plays a WAV file named by NUVEK_VIRTUAL_MIC, for machines without a sound card (CI, the
// headless app). `system_capture_backend()` combines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::platform {

// In the order of their values; `sample_format_name` gives the names used in log lines and messages.
enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);

// Identifies a device within the backend that listed it. Opaque to callers.
struct DeviceId {
  std::string key;
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

struct InputConfigRange {
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One delivered buffer: `samples` values of `format`, interleaved by channel. Valid only during the callback.
struct CaptureBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;
};

// Runs on the capture thread for every buffer; must not block.
using DataCallback = std::function<void(const CaptureBuffer&)>;
// Runs on a capture-layer thread when a running stream fails (device unplugged, stream ended on its own).
using ErrorCallback = std::function<void(const std::string&)>;

// A built input stream. Destroying it releases it: capture stops, and no callback runs once the destructor
// has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // Every input device, in the layer's order.
  virtual std::expected<std::vector<DeviceId>, std::string> input_devices() = 0;
  virtual std::optional<DeviceId> default_input_device() = 0;
  virtual std::expected<std::string, std::string> device_name(const DeviceId& device) = 0;
  virtual std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(
      const DeviceId& device) = 0;
  virtual std::expected<InputConfig, std::string> default_input_config(const DeviceId& device) = 0;
  // Always with the layer's default buffer size. Buffers are delivered in `config.format`.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId& device,
                                                                                      const InputConfig& config,
                                                                                      DataCallback on_data,
                                                                                      ErrorCallback on_error) = 0;
};

// The name under which the virtual microphone is listed.
inline constexpr std::string_view kVirtualMicName = "Virtual microphone";

struct VirtualMicOptions {
  std::filesystem::path wav_path;
  // The formats the device offers, in this order, all at the file's rate and channel count.
  std::vector<SampleFormat> formats = {SampleFormat::I16, SampleFormat::F32, SampleFormat::U16};
};

// A backend with exactly one device, "Virtual microphone", which is also the default. Its stream delivers the
// file's samples in 10 ms buffers, paced in real time from a thread of its own, then silence until released.
std::unique_ptr<CaptureBackend> make_virtual_mic_backend(VirtualMicOptions options);

// PortAudio's devices (on Windows those of its WASAPI host). Initialisation happens on first use; when it
// fails, every operation reports that failure.
std::unique_ptr<CaptureBackend> make_portaudio_backend();

// `virtual_mic` (may be null) listed first and as the default, then `real`'s devices. A listing failure of
// `real` is not reported while `virtual_mic` is there.
std::unique_ptr<CaptureBackend> combine_capture_backends(std::unique_ptr<CaptureBackend> virtual_mic,
                                                         std::unique_ptr<CaptureBackend> real);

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

// The process's capture layer: the virtual microphone first (and as the default) when NUVEK_VIRTUAL_MIC names
// a file, then PortAudio's devices, or instead of them the list NUVEK_CAPTURE_DEVICES gives ("[]": none). A
// PortAudio failure does not hide the virtual microphone.
CaptureBackend& system_capture_backend();

// True when the process runs inside a remote desktop session (always false off Windows).
bool is_remote_session();

}  // namespace nuvek::platform
