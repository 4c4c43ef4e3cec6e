// Playback through PortAudio's blocking write streams.
//
// PortAudio's set-up calls (initialise, open, start, close) are not safe from several threads at once, so they
// take the process-wide PortAudio lock, the one capture takes too; writing and draining a stream happen outside
// it, so that sounds played from several threads overlap. PortAudio counts initialisations, so this file's and
// the capture side's stay independent.
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/linux/audio/audio_library_log.hpp"
#include "platform/linux/audio/portaudio_lock_internal.hpp"
#include "platform/linux/audio/portaudio.hpp"

namespace nuvek::platform {

namespace {

// Every sink plays at this rate and channel count; sounds in another form are converted on append. The
// feedback sounds already have this form.
constexpr uint32_t kSinkRate = 44100;
constexpr unsigned long kWriteFrames = 1024;

struct PaPlayback {
  PortAudioLock& mutex = portaudio_lock();
  PaError init_error = paNoError;

  PaPlayback() {
    route_audio_library_messages();
    std::lock_guard lock(mutex);
    init_error = Pa_Initialize();
  }
};

PaPlayback& playback() {
  static PaPlayback* p = new PaPlayback();  // never torn down: streams may still drain while the process exits
  return *p;
}

std::string portaudio_player_pa_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0') return info->errorText;
  }
  return Pa_GetErrorText(error);
}

// Mono at the sink's rate: channels averaged, then linear interpolation between frames.
std::vector<float> to_sink_form(const DecodedSound& sound) {
  const size_t frames = sound.frames();
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < sound.channels; ++c) sum += sound.samples[f * sound.channels + c];
    mono[f] = sum / static_cast<float>(sound.channels);
  }
  if (sound.sample_rate == kSinkRate || frames < 2) return mono;
  const double step = static_cast<double>(sound.sample_rate) / kSinkRate;
  const auto out_frames = static_cast<size_t>(std::floor(static_cast<double>(frames - 1) / step)) + 1;
  std::vector<float> out(out_frames);
  for (size_t i = 0; i < out_frames; ++i) {
    const double at = static_cast<double>(i) * step;
    const auto left = std::min(static_cast<size_t>(at), frames - 1);
    const size_t right = std::min(left + 1, frames - 1);
    const auto frac = static_cast<float>(at - static_cast<double>(left));
    out[i] = mono[left] + (mono[right] - mono[left]) * frac;
  }
  return out;
}

class PaSink final : public SoundSink {
 public:
  explicit PaSink(PaStream* stream) : stream_(stream) {}
  ~PaSink() override {
    std::lock_guard lock(playback().mutex);
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  void set_volume(float factor) override { volume_ = factor; }

  void append(DecodedSound sound) override {
    std::vector<float> samples = to_sink_form(sound);
    queued_.insert(queued_.end(), samples.begin(), samples.end());
  }

  void wait_until_played() override {
    if (queued_.empty()) return;
    for (float& s : queued_) s = std::clamp(s * volume_, -1.0f, 1.0f);
    {
      std::lock_guard lock(playback().mutex);
      if (Pa_StartStream(stream_) != paNoError) return;
    }
    for (size_t at = 0; at < queued_.size(); at += kWriteFrames) {
      const size_t n = std::min<size_t>(kWriteFrames, queued_.size() - at);
      PaError err = Pa_WriteStream(stream_, queued_.data() + at, static_cast<unsigned long>(n));
      // An underflow only means a gap was heard; anything else ends this sound.
      if (err != paNoError && err != paOutputUnderflowed) break;
    }
    queued_.clear();
    // Returns once every written buffer has been played.
    Pa_StopStream(stream_);
  }

 private:
  PaStream* stream_;
  float volume_ = 1.0f;
  std::vector<float> queued_;
};

class PaOutput final : public SoundOutput {
 public:
  explicit PaOutput(PaDeviceIndex device) : device_(device) {}

  std::expected<std::unique_ptr<SoundSink>, std::string> create_sink() override {
    std::lock_guard lock(playback().mutex);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
    if (info == nullptr) return std::unexpected(std::string("output device is gone"));
    PaStreamParameters out{};
    out.device = device_;
    out.channelCount = 1;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultLowOutputLatency;
    PaStream* stream = nullptr;
    PaError err =
        Pa_OpenStream(&stream, nullptr, &out, kSinkRate, paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr);
    if (err != paNoError) return std::unexpected(portaudio_player_pa_text(err));
    return std::make_unique<PaSink>(stream);
  }

 private:
  PaDeviceIndex device_;
};

class PortAudioPlayer final : public SoundPlayer {
 public:
  std::string_view layer_name() const override { return "portaudio"; }

  std::expected<std::unique_ptr<SoundOutput>, std::string> open_default_output() override {
    PaPlayback& p = playback();
    std::lock_guard lock(p.mutex);
    if (p.init_error != paNoError) return std::unexpected("init failed: " + portaudio_player_pa_text(p.init_error));
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) return std::unexpected(std::string("no default output device"));
    return std::make_unique<PaOutput>(device);
  }
};

}  // namespace

std::shared_ptr<SoundPlayer> make_portaudio_player() { return std::make_shared<PortAudioPlayer>(); }

}  // namespace nuvek::platform
