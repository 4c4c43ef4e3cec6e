#include "audio/resample.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace nuvek::audio {
namespace {

std::vector<float> tone(double freq, uint32_t rate, double seconds, double amplitude, uint16_t channels = 1) {
  size_t frames = static_cast<size_t>(rate * seconds);
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
    for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// The tone's frequency from its upward zero crossings (interpolated), away from the edges.
double measured_frequency(const std::vector<int16_t>& s, double rate) {
  std::vector<double> crossings;
  for (size_t i = 300; i + 300 < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(i - 1 + double(-s[i - 1]) / (s[i] - s[i - 1]));
  }
  if (crossings.size() < 2) return 0.0;
  return (crossings.size() - 1) / ((crossings.back() - crossings.front()) / rate);
}

double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / (to - from));
}

TEST(Resample, OutputLengthFollowsTheRunInAndTheUnflushedTail) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t samples;
    size_t expected;
  };
  const Case cases[] = {
      {48000, 1, 48000, 15956}, {48000, 2, 96000, 15956}, {16000, 1, 16000, 15870}, {48000, 1, 132, 0},
      {48000, 1, 133, 1},       {48000, 1, 0, 0},         {44100, 1, 44100, 15953}, {44100, 1, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.samples, 0.1f);
    auto out = resample_to_16k_mono(in, c.rate, c.channels);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), c.expected) << c.rate << " Hz, " << c.channels << " ch, " << c.samples;
  }
}

TEST(Resample, RefusesZeroRateOrChannels) {
  std::vector<float> in(1000, 0.0f);
  EXPECT_FALSE(resample_to_16k_mono(in, 0, 1));
  EXPECT_FALSE(resample_to_16k_mono(in, 48000, 0));
}

TEST(Resample, KeepsAOneKilohertzToneAtItsFrequencyAndLevel) {
  for (uint32_t rate : {48000u, 44100u, 16000u, 96000u}) {
    SCOPED_TRACE(rate);
    auto out = resample_to_16k_mono(tone(1000, rate, 2.0, 0.5), rate, 1);
    ASSERT_TRUE(out);
    EXPECT_NEAR(measured_frequency(*out, 16000), 1000.0, 0.05);
    EXPECT_NEAR(rms(*out, 500, out->size() - 500), 0.5 * 32767 / std::sqrt(2.0), 0.005 * 32767);
  }
}

TEST(Resample, PassesBelowTheCutoffAndRemovesWhatWouldAlias) {
  // 7 kHz lies below 0.95 × 8 kHz; 12 kHz from 48 kHz would fold back to 4 kHz without the filter.
  auto pass = resample_to_16k_mono(tone(7000, 48000, 1.0, 0.5), 48000, 1);
  auto stop = resample_to_16k_mono(tone(12000, 48000, 1.0, 0.5), 48000, 1);
  ASSERT_TRUE(pass && stop);
  EXPECT_NEAR(rms(*pass, 500, pass->size() - 500), 0.5 * 32767 / std::sqrt(2.0), 0.01 * 32767);
  EXPECT_LT(rms(*stop, 500, stop->size() - 500), 2.0);  // below -80 dB of the input
}

TEST(Resample, MixesFramesDownToTheirMean) {
  std::vector<float> opposite;
  for (int i = 0; i < 4800; ++i) opposite.insert(opposite.end(), {0.5f, -0.5f});
  auto silent = resample_to_16k_mono(opposite, 48000, 2);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(std::all_of(silent->begin(), silent->end(), [](int16_t s) { return s == 0; }));

  // An odd stereo clip: the lone last sample counts as half of a frame, exactly like the mono signal below.
  std::vector<float> stereo, mono;
  auto t = tone(440, 16000, 0.05, 0.8);
  for (float v : t) {
    stereo.insert(stereo.end(), {v, 0.5f * v});
    mono.push_back(0.75f * v);
  }
  for (float lone : {0.9f}) {
    stereo.push_back(lone);
    mono.push_back(lone / 2);
  }
  auto a = resample_to_16k_mono(stereo, 16000, 2);
  auto b = resample_to_16k_mono(mono, 16000, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(Resample, ClampsAndTruncatesToSixteenBits) {
  // Far beyond full scale: the settled output sits on the clamp.
  for (float dc : {2.0f, -2.0f}) {
    auto out = resample_to_16k_mono(std::vector<float>(4800, dc), 48000, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[out->size() / 2], dc > 0 ? 32767 : -32767);
    EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](int16_t s) { return s >= -32767 && s <= 32767; }));
  }
  // A full-scale square wave rings past ±1.0: never beyond ±32767.
  std::vector<float> square(9600);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 60) % 2 ? 1.0f : -1.0f;
  auto out = resample_to_16k_mono(square, 48000, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(*std::max_element(out->begin(), out->end()), 32767);
  EXPECT_EQ(*std::min_element(out->begin(), out->end()), -32767);
}

// Fed in blocks of any size, even ones that end inside a frame, the resampler produces exactly the samples of
// the single pass over the whole recording; the filter trims what it no longer reads, which long recordings
// with small blocks reach many times.
TEST(StreamingResample, BlocksOfAnySizeGiveTheSamplesOfTheWholeRecording) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t samples;
  };
  std::vector<float> noise;
  uint32_t x = 12345;
  for (size_t i = 0; i < 48000 * 2 * 12 + 1; ++i) {
    x = x * 1664525u + 1013904223u;
    noise.push_back(static_cast<float>(static_cast<int32_t>(x >> 8) - (1 << 23)) / (1 << 23) * 0.7f);
  }
  const std::vector<Case> cases = {
      {48000, 2, 48000 * 2 * 12 + 1},  // 12 s of stereo with a lone last sample
      {48000, 1, 48000 * 3},
      {44100, 2, 44100 * 2 * 2 + 1},
      {16000, 1, 16000 * 2},
      {48000, 1, 700},  // shorter than the filter: no output at all
      {48000, 2, 0},
  };
  for (const Case& c : cases) {
    std::span<const float> clip(noise.data(), c.samples);
    auto whole = resample_to_16k_mono(clip, c.rate, c.channels);
    ASSERT_TRUE(whole);
    for (size_t block : {size_t{1}, size_t{7}, size_t{960}, size_t{4097}, size_t{1} << 20}) {
      if (block == 1 && c.samples > 48000 * 4) continue;  // one call per sample takes too long under ASan
      auto streaming = StreamingResampler::create(c.rate, c.channels);
      ASSERT_TRUE(streaming);
      std::vector<int16_t> out;
      for (size_t at = 0; at < clip.size(); at += block)
        streaming->push(clip.subspan(at, std::min(block, clip.size() - at)), out);
      streaming->finish(out);
      streaming->push(clip.first(std::min<size_t>(clip.size(), 100)), out);  // nothing after the end
      streaming->finish(out);
      EXPECT_EQ(out, *whole) << c.rate << " Hz, " << c.channels << " channels, " << c.samples << " samples, blocks of "
                             << block;
    }
  }
  EXPECT_FALSE(StreamingResampler::create(0, 1));
  EXPECT_FALSE(StreamingResampler::create(48000, 0));
}

}  // namespace
}  // namespace nuvek::audio
