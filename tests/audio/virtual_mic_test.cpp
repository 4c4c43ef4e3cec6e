// The virtual microphone end to end: a WAV file made with sox at test time goes through the real capture path
// (stream thread, callback, ring, reader) and comes back sample for sample.
#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "platform/headless/virtual_mic.hpp"

#include <sndfile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace nuvek::audio {
namespace {

namespace fs = std::filesystem;
using platform::SampleFormat;
using test::TempDataHome;

struct WavData {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> i16;
  std::vector<float> f32;
};

WavData read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  WavData d{info.samplerate, info.channels, std::vector<int16_t>(info.frames * info.channels),
            std::vector<float>(info.frames * info.channels)};
  sf_readf_short(f, d.i16.data(), info.frames);
  sf_seek(f, 0, SEEK_SET);
  sf_readf_float(f, d.f32.data(), info.frames);
  sf_close(f);
  return d;
}

class VirtualMic : public ::testing::Test {
 protected:
  TempDataHome home;
  fs::path wav = home.root() / "dictation.wav";
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};

  void SetUp() override {
    // Half a second of 48 kHz stereo, a different tone on each channel.
    std::string cmd = "sox -n -r 48000 -c 2 -b 16 '" + wav.string() + "' synth 0.5 sine 440 sine 660 vol 0.5";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Records until the file has played out (the level falls back to silence after the tones), then stops.
  std::expected<CapturedClip, RecorderError> record(platform::CaptureBackend& backend) {
    auto rec = start_capture(backend, rt.blocking_executor(), std::string(platform::kVirtualMicName));
    if (!rec) return std::unexpected(rec.error());
    auto level = rec->level();
    bool heard = false;
    for (int i = 0; i < 60'000; ++i) {  // a generous guard, not a timing requirement
      float l = level->load();
      if (l > 0.0f) heard = true;
      if (heard && l == 0.0f) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rt.block_on([r = std::move(*rec)]() mutable { return std::move(r).stop(); });
  }

  static void expect_file_then_silence(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_GE(got.size(), want.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < want.size(); ++i) mismatches += got[i] != want[i];
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(std::all_of(got.begin() + want.size(), got.end(), [](float x) { return x == 0.0f; }));
  }
};

TEST_F(VirtualMic, DeliversTheFileAsI16ThroughThePinnedConfiguration) {
  auto backend = platform::make_virtual_mic_backend(platform::VirtualMicOptions{wav});
  WavData file = read_wav(wav);
  ASSERT_EQ(file.i16.size(), 48000u);

  auto clip = record(*backend);
  ASSERT_TRUE(clip) << clip.error().display();
  EXPECT_EQ(clip->sample_rate, 48000u);
  EXPECT_EQ(clip->channels, 2u);
  std::vector<float> want(file.i16.size());
  std::transform(file.i16.begin(), file.i16.end(), want.begin(), [](int16_t s) { return s / 32767.0f; });
  expect_file_then_silence(clip->samples, want);

  auto log = home.log_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "start inRdp=false requestedRate=48000 actualRate=48000 channels=2 format=I16 "
            "device=Some(\"Virtual microphone\") pinned=true");
  EXPECT_EQ(log[1], "stop samples=" + std::to_string(clip->samples.size()) + " rate=48000 channels=2");
}

TEST_F(VirtualMic, DeliversTheFileAsFloatsAndAsUnsigned) {
  WavData file = read_wav(wav);
  {
    auto backend = platform::make_virtual_mic_backend(platform::VirtualMicOptions{wav, {SampleFormat::F32}});
    auto clip = record(*backend);
    ASSERT_TRUE(clip) << clip.error().display();
    expect_file_then_silence(clip->samples, file.f32);
  }
  {
    auto backend = platform::make_virtual_mic_backend(platform::VirtualMicOptions{wav, {SampleFormat::U16}});
    auto clip = record(*backend);
    ASSERT_TRUE(clip) << clip.error().display();
    std::vector<float> want(file.i16.size());
    std::transform(file.i16.begin(), file.i16.end(), want.begin(), [](int16_t s) { return s / 32768.0f; });
    expect_file_then_silence(clip->samples, want);
  }
}

TEST_F(VirtualMic, IsListedAsTheDefaultByTheSystemLayer) {
  setenv("NUVEK_VIRTUAL_MIC", wav.c_str(), 1);
  auto& system = platform::system_capture_backend();
  auto list = list_input_devices(system);
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->front(), (InputDeviceInfo{"Virtual microphone", true}));
  for (size_t i = 1; i < list->size(); ++i) EXPECT_FALSE((*list)[i].is_default) << (*list)[i].name;

  auto rec = start_capture(system, rt.blocking_executor(), std::nullopt);  // the default is the virtual one
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->sample_rate(), 48000u);
  EXPECT_TRUE(std::move(*rec).stop_blocking());
}

TEST_F(VirtualMic, UnreadableFileIsAConfigError) {
  auto backend = platform::make_virtual_mic_backend(platform::VirtualMicOptions{home.root() / "missing.wav"});
  auto rec = start_capture(*backend, rt.blocking_executor(), std::nullopt);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind(), RecorderError::Kind::Config);
  EXPECT_THAT(rec.error().display(), ::testing::StartsWith("portaudio config: virtual microphone: cannot read"));
}

}  // namespace
}  // namespace nuvek::audio
