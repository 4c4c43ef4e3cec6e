// The virtual microphone: a WAV file played into the capture path as if a device recorded it.
#include "platform/headless/virtual_mic.hpp"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvek::platform {

namespace {

constexpr std::string_view kVirtualKey = "virtual";

// The file's samples, read once, in every form the device can deliver.
struct VirtualClip {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> f32;
  std::vector<int16_t> i16;
  std::vector<uint16_t> u16;
};

std::expected<std::shared_ptr<const VirtualClip>, std::string> load_clip(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return std::unexpected("virtual microphone: cannot read " + path.string() + ": " + sf_strerror(nullptr));
  }
  if (info.channels < 1 || info.channels > 64 || info.samplerate < 1) {
    sf_close(file);
    return std::unexpected("virtual microphone: unusable file " + path.string());
  }
  auto clip = std::make_shared<VirtualClip>();
  clip->sample_rate = static_cast<uint32_t>(info.samplerate);
  clip->channels = static_cast<uint16_t>(info.channels);
  size_t total = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
  clip->f32.resize(total);
  clip->i16.resize(total);
  sf_count_t got_f = sf_readf_float(file, clip->f32.data(), info.frames);
  sf_seek(file, 0, SEEK_SET);
  sf_count_t got_s = sf_readf_short(file, clip->i16.data(), info.frames);
  sf_close(file);
  size_t frames = static_cast<size_t>(std::max<sf_count_t>(0, std::min(got_f, got_s)));
  clip->f32.resize(frames * clip->channels);
  clip->i16.resize(frames * clip->channels);
  clip->u16.resize(clip->i16.size());
  std::transform(clip->i16.begin(), clip->i16.end(), clip->u16.begin(),
                 [](int16_t s) { return static_cast<uint16_t>(static_cast<int32_t>(s) + 32768); });
  return clip;
}

class VirtualStream final : public InputStream {
 public:
  VirtualStream(std::shared_ptr<const VirtualClip> clip, SampleFormat format, DataCallback on_data)
      : clip_(std::move(clip)), format_(format), on_data_(std::move(on_data)) {}

  ~VirtualStream() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::expected<void, std::string> start() override {
    if (thread_.joinable()) return {};
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  const void* samples_at(size_t index) const {
    switch (format_) {
      case SampleFormat::I16: return clip_->i16.data() + index;
      case SampleFormat::U16: return clip_->u16.data() + index;
      default: return clip_->f32.data() + index;
    }
  }

  void run() {
    using clock = std::chrono::steady_clock;
    const size_t frames_per_buffer = std::max<size_t>(1, clip_->sample_rate / 100);
    const size_t per_buffer = frames_per_buffer * clip_->channels;
    const size_t total = clip_->f32.size();
    const auto buffer_time = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames_per_buffer) / clip_->sample_rate));
    // Silence in the stream's own format: zero for signed and float samples, the midpoint for unsigned ones.
    std::vector<float> silent_f32(per_buffer, 0.0f);
    std::vector<int16_t> silent_i16(per_buffer, 0);
    std::vector<uint16_t> silent_u16(per_buffer, 32768);
    const void* silence = format_ == SampleFormat::I16   ? static_cast<const void*>(silent_i16.data())
                          : format_ == SampleFormat::U16 ? static_cast<const void*>(silent_u16.data())
                                                         : static_cast<const void*>(silent_f32.data());
    size_t position = 0;
    auto next = clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      if (position < total) {
        size_t n = std::min(per_buffer, total - position);
        on_data_(CaptureBuffer{format_, samples_at(position), n});
        position += n;
      } else {
        on_data_(CaptureBuffer{format_, silence, per_buffer});
      }
      next += buffer_time;
      lock.lock();
      cv_.wait_until(lock, next, [this] { return stopping_; });
    }
  }

  std::shared_ptr<const VirtualClip> clip_;
  SampleFormat format_;
  DataCallback on_data_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

class VirtualMicBackend final : public CaptureBackend {
 public:
  explicit VirtualMicBackend(VirtualMicOptions options) : options_(std::move(options)) {}

  std::expected<std::vector<DeviceId>, std::string> input_devices() override {
    return std::vector<DeviceId>{DeviceId{std::string(kVirtualKey)}};
  }
  std::optional<DeviceId> default_input_device() override { return DeviceId{std::string(kVirtualKey)}; }

  std::expected<std::string, std::string> device_name(const DeviceId& device) override {
    if (auto bad = check(device)) return std::unexpected(*bad);
    return std::string(kVirtualMicName);
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs(const DeviceId& device) override {
    if (auto bad = check(device)) return std::unexpected(*bad);
    auto clip = this->clip();
    if (!clip) return std::unexpected(clip.error());
    std::vector<InputConfigRange> ranges;
    for (SampleFormat f : options_.formats) {
      ranges.push_back(InputConfigRange{(*clip)->sample_rate, (*clip)->sample_rate, (*clip)->channels, f});
    }
    return ranges;
  }

  std::expected<InputConfig, std::string> default_input_config(const DeviceId& device) override {
    if (auto bad = check(device)) return std::unexpected(*bad);
    auto clip = this->clip();
    if (!clip) return std::unexpected(clip.error());
    SampleFormat format = options_.formats.empty() ? SampleFormat::F32 : options_.formats.front();
    return InputConfig{(*clip)->sample_rate, (*clip)->channels, format};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceId& device,
                                                                              const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback) override {
    if (auto bad = check(device)) return std::unexpected(*bad);
    auto clip = this->clip();
    if (!clip) return std::unexpected(clip.error());
    if (config.sample_rate != (*clip)->sample_rate || config.channels != (*clip)->channels) {
      return std::unexpected("virtual microphone offers only " + std::to_string((*clip)->sample_rate) + " Hz with " +
                             std::to_string((*clip)->channels) + " channels");
    }
    if (std::find(options_.formats.begin(), options_.formats.end(), config.format) == options_.formats.end() ||
        (config.format != SampleFormat::I16 && config.format != SampleFormat::U16 &&
         config.format != SampleFormat::F32)) {
      return std::unexpected("virtual microphone does not offer " + std::string(sample_format_name(config.format)));
    }
    return std::make_unique<VirtualStream>(*clip, config.format, std::move(on_data));
  }

 private:
  std::optional<std::string> check(const DeviceId& device) const {
    if (device.key != kVirtualKey) return "virtual microphone: unknown device";
    return std::nullopt;
  }

  // Read on first need and kept: the file is the same for every recording of the process.
  // A failure is not kept: the file may appear later.
  std::expected<std::shared_ptr<const VirtualClip>, std::string> clip() {
    std::lock_guard lock(mutex_);
    if (loaded_) return loaded_;
    auto result = load_clip(options_.wav_path);
    if (result) loaded_ = *result;
    return result;
  }

  VirtualMicOptions options_;
  std::mutex mutex_;
  std::shared_ptr<const VirtualClip> loaded_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_virtual_mic_backend(VirtualMicOptions options) {
  return std::make_unique<VirtualMicBackend>(std::move(options));
}

}  // namespace nuvek::platform
