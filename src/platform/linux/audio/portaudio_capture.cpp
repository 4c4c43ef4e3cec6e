// Capture through PortAudio. PortAudio calls are not safe from several threads at once, so every call except
// the stream callbacks goes through the process-wide PortAudio lock, the one playback takes too.
#include "platform/linux/audio/portaudio.hpp"

#include "platform/linux/audio/audio_library_log.hpp"
#include "platform/linux/audio/portaudio_lock_internal.hpp"

#include <portaudio.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

namespace nuvek::platform {

namespace {

constexpr std::string_view kKeyPrefix = "pa:";

// PortAudio stays initialised from first use until the process ends: device indices stay valid meanwhile.
struct PaSession {
  PortAudioLock& mutex = portaudio_lock();
  PaError init_error = paNoError;

  PaSession() {
    route_audio_library_messages();
    std::lock_guard lock(mutex);
    init_error = Pa_Initialize();
  }

  // The host whose devices are offered: WASAPI where it exists, else PortAudio's default host.
  PaHostApiIndex host() const {
    PaHostApiIndex wasapi = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    return wasapi >= 0 ? wasapi : Pa_GetDefaultHostApi();
  }
};

std::shared_ptr<PaSession> session() {
  static std::shared_ptr<PaSession> s = std::make_shared<PaSession>();
  return s;
}

std::string pa_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0') return info->errorText;
  }
  return Pa_GetErrorText(error);
}

std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return paInt8;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I24: return paInt24;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::F32: return paFloat32;
    default: return std::nullopt;
  }
}

class PaStreamHandle final : public InputStream {
 public:
  PaStreamHandle(std::shared_ptr<PaSession> s, SampleFormat format, uint16_t channels, DataCallback on_data,
                 ErrorCallback on_error)
      : session_(std::move(s)),
        format_(format),
        channels_(channels),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PaStreamHandle() override {
    if (stream_ == nullptr) return;
    releasing_.store(true);
    std::lock_guard lock(session_->mutex);
    // Pa_StopStream returns only after the last callback has finished.
    if (started_) Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
  }

  std::expected<void, std::string> open(PaDeviceIndex device, PaSampleFormat pa_format, uint32_t rate) {
    std::lock_guard lock(session_->mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info == nullptr) return std::unexpected(std::string("device is gone"));
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels_;
    in.sampleFormat = pa_format;
    in.suggestedLatency = info->defaultLowInputLatency;
    PaError err = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag,
                                &PaStreamHandle::on_buffer, this);
    if (err != paNoError) {
      stream_ = nullptr;
      return std::unexpected(pa_text(err));
    }
    Pa_SetStreamFinishedCallback(stream_, &PaStreamHandle::on_finished);
    return {};
  }

  std::expected<void, std::string> start() override {
    std::lock_guard lock(session_->mutex);
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return std::unexpected(pa_text(err));
    started_ = true;
    return {};
  }

 private:
  static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    size_t samples = input == nullptr ? 0 : static_cast<size_t>(frames) * self->channels_;
    self->on_data_(CaptureBuffer{self->format_, input, samples});
    return paContinue;
  }

  // PortAudio reports the end of a stream this way; an end we did not ask for is a stream failure.
  static void on_finished(void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    if (!self->releasing_.load() && self->on_error_) self->on_error_("stream stopped unexpectedly");
  }

  std::shared_ptr<PaSession> session_;
  SampleFormat format_;
  uint16_t channels_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  PaStream* stream_ = nullptr;
  bool started_ = false;
  std::atomic<bool> releasing_{false};
};

class PortAudioBackend final : public CaptureBackend {
 public:
  PortAudioBackend() : session_(session()) {}

  std::expected<std::vector<DeviceId>, std::string> input_devices() override {
    std::lock_guard lock(session_->mutex);
    if (auto bad = init_failure()) return std::unexpected(*bad);
    PaHostApiIndex host = session_->host();
    const PaHostApiInfo* host_info = Pa_GetHostApiInfo(host);
    if (host_info == nullptr) return std::unexpected(pa_text(host));
    std::vector<DeviceId> devices;
    for (int i = 0; i < host_info->deviceCount; ++i) {
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host, i);
      if (index < 0) return std::unexpected(pa_text(index));
      const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
      if (info != nullptr && info->maxInputChannels > 0) devices.push_back(key(index));
    }
    return devices;
  }

  std::optional<DeviceId> default_input_device() override {
    std::lock_guard lock(session_->mutex);
    if (init_failure()) return std::nullopt;
    const PaHostApiInfo* host_info = Pa_GetHostApiInfo(session_->host());
    if (host_info == nullptr || host_info->defaultInputDevice == paNoDevice) return std::nullopt;
    return key(host_info->defaultInputDevice);
  }

  std::expected<std::string, std::string> device_name(const DeviceId& device) override {
    std::lock_guard lock(session_->mutex);
    auto info = lookup(device);
    if (!info) return std::unexpected(info.error());
    if ((*info)->name == nullptr) return std::unexpected(std::string("device has no name"));
    return std::string((*info)->name);
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const DeviceId& device) override {
    std::lock_guard lock(session_->mutex);
    auto info = lookup(device);
    if (!info) return std::unexpected(info.error());
    PaDeviceIndex index = *parse(device);
    // PortAudio has no ranges: probe the common rates one by one, each supported rate a range of its own.
    static constexpr std::array<uint32_t, 9> kRates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    std::vector<uint16_t> channel_counts = {1};
    int max_in = (*info)->maxInputChannels;
    if (max_in >= 2) channel_counts.push_back(2);
    if (max_in > 2) channel_counts.push_back(static_cast<uint16_t>(max_in));
    std::vector<InputConfigRange> ranges;
    for (SampleFormat format : {SampleFormat::I16, SampleFormat::F32}) {
      for (uint16_t channels : channel_counts) {
        for (uint32_t rate : kRates) {
          PaStreamParameters in{};
          in.device = index;
          in.channelCount = channels;
          in.sampleFormat = *pa_format(format);
          in.suggestedLatency = (*info)->defaultLowInputLatency;
          if (Pa_IsFormatSupported(&in, nullptr, rate) == paFormatIsSupported) {
            ranges.push_back(InputConfigRange{rate, rate, channels, format});
          }
        }
      }
    }
    return ranges;
  }

  std::expected<InputConfig, std::string> default_input_config(const DeviceId& device) override {
    std::lock_guard lock(session_->mutex);
    auto info = lookup(device);
    if (!info) return std::unexpected(info.error());
    double rate = (*info)->defaultSampleRate;
    if (!(rate >= 1.0 && rate <= 1'000'000.0)) return std::unexpected(std::string("device has no default rate"));
    auto channels = static_cast<uint16_t>(std::min((*info)->maxInputChannels, 2));
    return InputConfig{static_cast<uint32_t>(std::lround(rate)), channels, SampleFormat::F32};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId& device,
                                                                              const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    auto index = parse(device);
    if (!index) return std::unexpected(std::string("unknown device"));
    auto format = pa_format(config.format);
    if (!format) {
      return std::unexpected("PortAudio has no " + std::string(sample_format_name(config.format)) + " samples");
    }
    {
      std::lock_guard lock(session_->mutex);
      if (auto bad = init_failure()) return std::unexpected(*bad);
    }
    auto stream = std::make_unique<PaStreamHandle>(session_, config.format, config.channels, std::move(on_data),
                                                   std::move(on_error));
    auto opened = stream->open(*index, *format, config.sample_rate);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::optional<std::string> init_failure() const {
    if (session_->init_error == paNoError) return std::nullopt;
    return "PortAudio init failed: " + pa_text(session_->init_error);
  }

  static DeviceId key(PaDeviceIndex index) { return DeviceId{std::string(kKeyPrefix) + std::to_string(index)}; }

  static std::optional<PaDeviceIndex> parse(const DeviceId& device) {
    if (!device.key.starts_with(kKeyPrefix)) return std::nullopt;
    try {
      return static_cast<PaDeviceIndex>(std::stoi(device.key.substr(kKeyPrefix.size())));
    } catch (...) {
      return std::nullopt;
    }
  }

  // Caller holds the session lock.
  std::expected<const PaDeviceInfo*, std::string> lookup(const DeviceId& device) const {
    if (auto bad = init_failure()) return std::unexpected(*bad);
    auto index = parse(device);
    const PaDeviceInfo* info = index ? Pa_GetDeviceInfo(*index) : nullptr;
    if (info == nullptr) return std::unexpected(std::string("unknown device"));
    return info;
  }

  std::shared_ptr<PaSession> session_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_portaudio_backend() { return std::make_unique<PortAudioBackend>(); }

}  // namespace nuvek::platform
