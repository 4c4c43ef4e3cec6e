#include "audio/feedback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "log_capture.hpp"
#include "support/pulse_server.hpp"
#include "platform/linux/audio/portaudio.hpp"
#include "platform/headless/recording_sound_player.hpp"

namespace nuvek::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

uint16_t u16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32_at(std::span<const uint8_t> b, size_t at) { return u16_at(b, at) | (uint32_t{u16_at(b, at + 2)} << 16); }
std::string tag_at(std::span<const uint8_t> b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

std::vector<int16_t> samples_of(std::span<const uint8_t> wav) {
  std::vector<int16_t> out((wav.size() - 44) / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(u16_at(wav, 44 + 2 * i));
  return out;
}

// The tone's frequency over [from, from + length): whole periods between the first and the last rising zero
// crossing.
double frequency(const std::vector<int16_t>& s, size_t from, size_t length) {
  std::vector<size_t> rising;
  for (size_t i = from + 1; i < from + length; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) rising.push_back(i);
  if (rising.size() < 2) return 0.0;
  return static_cast<double>(rising.size() - 1) * 44100.0 / static_cast<double>(rising.back() - rising.front());
}

struct SoundCase {
  FeedbackSound which;
  const char* theme;
  size_t file_size;
  size_t samples;
  double early_hz;  // around 20 ms in
  double late_hz;   // around 20 ms before the end
};

TEST(FeedbackSounds, AreComplete44kHzWavFilesOfTheRightLengthLevelAndTone) {
  const SoundCase cases[] = {
      {FeedbackSound::Start, "classic", 10628, 5292, 583, 917},
      {FeedbackSound::Stop, "classic", 10628, 5292, 683, 417},
      {FeedbackSound::Start, "subtle", 5336, 2646, 880, 880},
      {FeedbackSound::Stop, "subtle", 5336, 2646, 660, 660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + (c.which == FeedbackSound::Start ? " start" : " stop"));
    auto wav = feedback_sound_wav(c.which, c.theme);
    ASSERT_EQ(wav.size(), c.file_size);
    EXPECT_EQ(tag_at(wav, 0), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), c.file_size - 8);
    EXPECT_EQ(tag_at(wav, 8), "WAVE");
    EXPECT_EQ(tag_at(wav, 12), "fmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);  // PCM
    EXPECT_EQ(u16_at(wav, 22), 1u);  // mono
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    EXPECT_EQ(u32_at(wav, 28), 88200u);  // bytes per second
    EXPECT_EQ(u16_at(wav, 32), 2u);      // block alignment
    EXPECT_EQ(u16_at(wav, 34), 16u);     // bits per sample
    EXPECT_EQ(tag_at(wav, 36), "data");
    EXPECT_EQ(u32_at(wav, 40), c.samples * 2);

    auto s = samples_of(wav);
    ASSERT_EQ(s.size(), c.samples);
    EXPECT_EQ(s.front(), 0);
    EXPECT_EQ(s.back(), 0);
    int peak = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      peak = std::max(peak, std::abs(int{s[i]}));
      // Within the 10 ms fade-in and fade-out ramps.
      const double ramp = std::min({1.0, i / 441.0, (s.size() - 1 - i) / 441.0});
      ASSERT_LE(std::abs(int{s[i]}), kFeedbackPeak * ramp + 1.0) << "sample " << i;
    }
    EXPECT_EQ(peak, kFeedbackPeak);
    // The held part really is at full level, not just one sample of it.
    int held_peak = 0;
    for (size_t i = 441; i < 441 + 200; ++i) held_peak = std::max(held_peak, std::abs(int{s[i]}));
    EXPECT_GT(held_peak, 13000);

    const size_t window = 882;  // 20 ms
    EXPECT_NEAR(frequency(s, 441, window), c.early_hz, 0.05 * c.early_hz);
    EXPECT_NEAR(frequency(s, s.size() - 441 - window, window), c.late_hz, 0.05 * c.late_hz);

    auto decoded = platform::decode_wav(wav);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 44100u);
    EXPECT_EQ(decoded->channels, 1u);
    EXPECT_EQ(decoded->frames(), c.samples);
  }
}

TEST(FeedbackSounds, OnlyTheExactThemeClassicPlaysTheClassicSounds) {
  const std::pair<const char*, size_t> cases[] = {
      {"classic", 10628}, {"Classic", 5336}, {"CLASSIC", 5336},  {"classic ", 5336},
      {"", 5336},         {"subtle", 5336},  {"anything", 5336},
  };
  for (auto [theme, size] : cases) {
    EXPECT_EQ(feedback_sound_wav(FeedbackSound::Start, theme).size(), size) << '"' << theme << '"';
    EXPECT_EQ(feedback_sound_wav(FeedbackSound::Stop, theme).size(), size) << '"' << theme << '"';
  }
  EXPECT_FALSE(std::ranges::equal(feedback_sound_wav(FeedbackSound::Start, "classic"),
                                  feedback_sound_wav(FeedbackSound::Stop, "classic")));
  EXPECT_FALSE(std::ranges::equal(feedback_sound_wav(FeedbackSound::Start, "subtle"),
                                  feedback_sound_wav(FeedbackSound::Stop, "subtle")));
}

constexpr float kInf = std::numeric_limits<float>::infinity();

struct VolumeCase {
  float given;
  float played;
};

const VolumeCase kVolumes[] = {
    {0.5f, 0.5f},  {0.0f, 0.0f}, {1.0f, 1.0f},  {1.7f, 1.0f},
    {-0.2f, 0.0f}, {kInf, 1.0f}, {-kInf, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
};

TEST(FeedbackSounds, VolumeIsClampedToZeroToOne) {
  for (const auto& c : kVolumes) EXPECT_EQ(clamp_feedback_volume(c.given), c.played) << c.given;
}

TEST(FeedbackSounds, EachSoundPlaysOnItsOwnThreadAtTheClampedVolume) {
  auto player = std::make_shared<platform::RecordingSoundPlayer>();
  size_t n = 0;
  for (const auto& c : kVolumes) {
    play_feedback_sound(FeedbackSound::Start, "classic", c.given, player);
    ASSERT_TRUE(player->wait_for_released(++n));
    auto play = player->plays().back();
    EXPECT_EQ(play.volume, c.played) << c.given;
    ASSERT_EQ(play.sounds.size(), 1u);
    EXPECT_EQ(play.sounds[0].frames(), 5292u);
    EXPECT_TRUE(play.waited);
  }
}

TEST(FeedbackSounds, PlayReturnsAtOnceAndAStopSoundOverlapsAStartSoundStillPlaying) {
  auto player = std::make_shared<platform::RecordingSoundPlayer>();
  player->hold(true);  // every sound keeps "playing" until released
  play_feedback_sound(FeedbackSound::Start, "subtle", 0.5f, player);
  play_feedback_sound(FeedbackSound::Stop, "subtle", 0.5f, player);
  ASSERT_TRUE(player->wait_until([](const auto& plays) {
    return plays.size() == 2 && plays[0].waited && plays[1].waited;
  })) << "both sounds play at the same time";
  for (const auto& p : player->plays()) EXPECT_FALSE(p.released);
  player->hold(false);
  ASSERT_TRUE(player->wait_for_released(2));
}

TEST(FeedbackSounds, PlayerFailuresBecomeOneWarningAndReleaseWhatWasOpened) {
  struct Case {
    std::optional<std::string> open_error;
    std::optional<std::string> sink_error;
    std::vector<uint8_t> wav;
    std::string error;
  };
  auto good = feedback_sound_wav(FeedbackSound::Start, "subtle");
  const std::vector<uint8_t> good_bytes(good.begin(), good.end());
  const Case cases[] = {
      {"no default output device", std::nullopt, good_bytes, "recorder output: no default output device"},
      {std::nullopt, "device busy", good_bytes, "recorder sink: device busy"},
      {std::nullopt, std::nullopt, {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'}, "wav decode: "},
      {std::nullopt, std::nullopt, std::vector<uint8_t>(good_bytes.begin(), good_bytes.begin() + 20), "wav decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    platform::RecordingSoundPlayer player;
    player.fail_open(c.open_error);
    player.fail_sink(c.sink_error);
    auto r = play_wav_blocking(player, c.wav, 0.5f);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.error));
    if (c.error.ends_with(": ")) {
      EXPECT_GT(r.error().size(), c.error.size()) << "the decoder says why";
    }
    for (const auto& p : player.plays()) {
      EXPECT_TRUE(p.released);
      EXPECT_TRUE(p.sounds.empty());
    }

    test::LogCapture log;
    feedback_sound_thread_main(player, c.wav, 0.5f);
    EXPECT_THAT(log.lines(), ElementsAre("WARN nuvek_core::audio::feedback: sound feedback: " + r.error()));
  }
}

TEST(FeedbackSounds, ASuccessfulPlayLogsNothing) {
  platform::RecordingSoundPlayer player;
  test::LogCapture log;
  feedback_sound_thread_main(player, feedback_sound_wav(FeedbackSound::Stop, "classic"), 0.25f);
  EXPECT_TRUE(log.lines().empty());
  auto plays = player.plays();
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].volume, 0.25f);
  EXPECT_TRUE(plays[0].waited);
  EXPECT_TRUE(plays[0].released);
}

// The real playback layer, on a sound server of the test's own whose only output is a null sink.
TEST(FeedbackSounds, PortAudioPlaysOnARunningSoundServer) {
  nuvek::test::PulseServer server;
  auto player = platform::make_portaudio_player();
  EXPECT_EQ(player->layer_name(), "portaudio");
  for (auto which : {FeedbackSound::Start, FeedbackSound::Stop}) {
    auto r = play_wav_blocking(*player, feedback_sound_wav(which, "subtle"), 0.5f);
    EXPECT_TRUE(r) << r.error() << "\n" << server.log_text();
  }
}

}  // namespace
}  // namespace nuvek::audio
