// Audio capture as the recorder needs it: input devices, their names and configurations, and input streams that
// hand each captured buffer to a callback on the capture layer's own thread.
//
// The implementations: PortAudio in linux/audio/ (WASAPI on Windows, ALSA/PulseAudio elsewhere), and in
// headless/ a virtual microphone that plays a WAV file named by NUVEK_VIRTUAL_MIC, for machines without a sound
// card (CI, the headless app), and a fixed list of devices. `system_capture_backend()` combines them.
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
  virtual std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const DeviceId& device) = 0;
  virtual std::expected<InputConfig, std::string> default_input_config(const DeviceId& device) = 0;
  // Always with the layer's default buffer size. Buffers are delivered in `config.format`.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId& device,
                                                                                      const InputConfig& config,
                                                                                      DataCallback on_data,
                                                                                      ErrorCallback on_error) = 0;
};

// `virtual_mic` (may be null) listed first and as the default, then `real`'s devices. A listing failure of
// `real` is not reported while `virtual_mic` is there.
std::unique_ptr<CaptureBackend> combine_capture_backends(std::unique_ptr<CaptureBackend> virtual_mic,
                                                         std::unique_ptr<CaptureBackend> real);

// The process's capture layer: the virtual microphone first (and as the default) when NUVEK_VIRTUAL_MIC names
// a file, then PortAudio's devices, or instead of them the list NUVEK_CAPTURE_DEVICES gives ("[]": none). A
// PortAudio failure does not hide the virtual microphone.
CaptureBackend& system_capture_backend();

// True when the process runs inside a remote desktop session (always false off Windows).
bool is_remote_session();

}  // namespace nuvek::platform
