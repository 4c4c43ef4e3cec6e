#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace nuvek::audio {
namespace {

uint32_t wav_u32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The canonical header with the given data size, byte for byte.
std::vector<uint8_t> expected_header(uint32_t data_bytes) {
  std::vector<uint8_t> h = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                            ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d,
                            0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  uint32_t riff = 36 + data_bytes;
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    h[40 + i] = static_cast<uint8_t>(data_bytes >> (8 * i));
  }
  return h;
}

TEST(EncodeWav, EmptyInputIsExactlyTheHeader) {
  auto wav = encode_wav({});
  ASSERT_TRUE(wav);
  EXPECT_EQ(*wav, expected_header(0));
  EXPECT_EQ(wav_u32_at(*wav, 4), 36u);
  EXPECT_EQ(wav_u32_at(*wav, 40), 0u);
}

TEST(EncodeWav, OneSecondHasTheCanonicalHeaderAndSizes) {
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7 - 30000);
  auto wav = encode_wav(samples);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 32044u);
  EXPECT_EQ(std::vector<uint8_t>(wav->begin(), wav->begin() + 44), expected_header(32000));
  EXPECT_EQ(wav_u32_at(*wav, 4), 32036u);
  EXPECT_EQ(wav_u32_at(*wav, 40), 32000u);
  EXPECT_EQ(std::memcmp(wav->data() + 44, samples.data(), 32000), 0);  // little-endian host: same bytes
}

TEST(EncodeWav, SamplesAreLittleEndianAndUnchanged) {
  struct Case {
    int16_t sample;
    uint8_t lo, hi;
  };
  for (Case c : {Case{-1, 0xff, 0xff}, Case{0x1234, 0x34, 0x12}, Case{-32768, 0x00, 0x80}, Case{32767, 0xff, 0x7f}}) {
    SCOPED_TRACE(c.sample);
    std::vector<int16_t> one = {c.sample};
    auto wav = encode_wav(one);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), 46u);
    EXPECT_EQ(wav_u32_at(*wav, 4), 38u);
    EXPECT_EQ(wav_u32_at(*wav, 40), 2u);
    EXPECT_EQ((*wav)[44], c.lo);
    EXPECT_EQ((*wav)[45], c.hi);
  }
}

}  // namespace
}  // namespace nuvek::audio
