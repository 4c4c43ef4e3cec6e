// The virtual microphone's WAV file, read as the device opens it: its formats, its default configuration and a
// stream over it (never started: only the reading matters here).
#include "fuzz_support.hpp"
#include "platform/capture.hpp"
#include "platform/headless/virtual_mic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  const auto file = fuzz::scratch_dir() / "virtual-mic.wav";
  fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  // A backend per input: a file that was read once is kept for the backend's life.
  auto backend = platform::make_virtual_mic_backend(platform::VirtualMicOptions{.wav_path = file});
  auto device = backend->default_input_device();
  NUVEK_FUZZ_CHECK(device.has_value());
  (void)backend->supported_input_configs(*device);
  auto config = backend->default_input_config(*device);
  if (!config) return 0;
  NUVEK_FUZZ_CHECK(config->sample_rate > 0 && config->channels > 0);
  auto stream = backend->build_input_stream(
      *device, *config, [](const platform::CaptureBuffer&) {}, [](const std::string&) {});
  NUVEK_FUZZ_CHECK(stream.has_value());
  return 0;
}
