// The virtual microphone: a capture backend that plays a WAV file, for machines without a sound card (CI, the
// headless app).
#pragma once

#include "platform/capture.hpp"

namespace nuvek::platform {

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

}  // namespace nuvek::platform
