// Shared test helpers: a private data folder for the audio debug log and a scriptable capture backend.
#pragma once

#include "audio/debug_log.hpp"
#include "platform/capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace nuvek::audio::test {

// Points XDG_DATA_HOME at a fresh folder for the test and restores it afterwards.
class TempDataHome {
 public:
  TempDataHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvek-audio-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~TempDataHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path log_path() const { return root_ / "nuvek" / kAudioDebugLogName; }

  // The log's lines without their "{time} [audio] " prefix.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(" [audio] ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 9));
    }
    return out;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

// What the fake stream exposes to the test, which then plays the capture thread.
struct FakeStreamControl {
  platform::InputConfig config;
  platform::DataCallback on_data;
  platform::ErrorCallback on_error;
  bool started = false;
  bool released = false;
  // Delivered from the stream's destructor: the capture layer may still hand over a buffer while it stops.
  std::vector<int16_t> last_buffer_on_release;

  void deliver_i16(const std::vector<int16_t>& s) {
    on_data(platform::CaptureBuffer{platform::SampleFormat::I16, s.data(), s.size()});
  }
  void deliver_f32(const std::vector<float>& s) {
    on_data(platform::CaptureBuffer{platform::SampleFormat::F32, s.data(), s.size()});
  }
};

class FakeStream final : public platform::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamControl> c, std::optional<std::string> start_error)
      : c_(std::move(c)), start_error_(std::move(start_error)) {}
  ~FakeStream() override {
    if (c_->started && !c_->last_buffer_on_release.empty()) c_->deliver_i16(c_->last_buffer_on_release);
    c_->released = true;
  }
  std::expected<void, std::string> start() override {
    if (start_error_) return std::unexpected(*start_error_);
    c_->started = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamControl> c_;
  std::optional<std::string> start_error_;
};

struct FakeDevice {
  std::optional<std::string> name;  // nothing: the name cannot be read
  std::vector<platform::InputConfigRange> ranges;
  std::optional<std::string> ranges_error;
  std::expected<platform::InputConfig, std::string> default_config;

  FakeDevice(std::optional<std::string> n, std::vector<platform::InputConfigRange> r = {},
             std::optional<std::string> r_error = std::nullopt,
             std::expected<platform::InputConfig, std::string> d = platform::InputConfig{48000, 1,
                                                                                         platform::SampleFormat::F32})
      : name(std::move(n)), ranges(std::move(r)), ranges_error(std::move(r_error)), default_config(std::move(d)) {}
};

class FakeBackend final : public platform::CaptureBackend {
 public:
  std::vector<FakeDevice> devices;
  std::optional<size_t> default_index;
  std::optional<std::string> list_error;
  // Per requested configuration, by "rate/channels/format": a build or start failure text.
  std::map<std::string, std::string> build_errors;
  std::map<std::string, std::string> start_errors;
  std::vector<std::shared_ptr<FakeStreamControl>> streams;  // every stream built, in order

  static std::string key(const platform::InputConfig& c) {
    return std::to_string(c.sample_rate) + "/" + std::to_string(c.channels) + "/" +
           std::string(platform::sample_format_name(c.format));
  }

  std::expected<std::vector<platform::DeviceId>, std::string> input_devices() override {
    if (list_error) return std::unexpected(*list_error);
    std::vector<platform::DeviceId> ids;
    for (size_t i = 0; i < devices.size(); ++i) ids.push_back(platform::DeviceId{std::to_string(i)});
    return ids;
  }
  std::optional<platform::DeviceId> default_input_device() override {
    if (!default_index) return std::nullopt;
    return platform::DeviceId{std::to_string(*default_index)};
  }
  std::expected<std::string, std::string> device_name(const platform::DeviceId& d) override {
    const auto& dev = at(d);
    if (!dev.name) return std::unexpected(std::string("name unreadable"));
    return *dev.name;
  }
  std::expected<std::vector<platform::InputConfigRange>, std::string> supported_input_configs(
      const platform::DeviceId& d) override {
    const auto& dev = at(d);
    if (dev.ranges_error) return std::unexpected(*dev.ranges_error);
    return dev.ranges;
  }
  std::expected<platform::InputConfig, std::string> default_input_config(const platform::DeviceId& d) override {
    return at(d).default_config;
  }
  std::expected<std::unique_ptr<platform::InputStream>, std::string> build_input_stream(
      const platform::DeviceId&, const platform::InputConfig& config, platform::DataCallback on_data,
      platform::ErrorCallback on_error) override {
    auto control = std::make_shared<FakeStreamControl>();
    control->config = config;
    control->on_data = std::move(on_data);
    control->on_error = std::move(on_error);
    streams.push_back(control);
    if (auto it = build_errors.find(key(config)); it != build_errors.end()) return std::unexpected(it->second);
    std::optional<std::string> start_error;
    if (auto it = start_errors.find(key(config)); it != start_errors.end()) start_error = it->second;
    return std::make_unique<FakeStream>(control, start_error);
  }

 private:
  const FakeDevice& at(const platform::DeviceId& d) const { return devices.at(std::stoul(d.key)); }
};

}  // namespace nuvek::audio::test
