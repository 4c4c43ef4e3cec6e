/*
 * Builds a whole WAV file in one buffer whose size is fixed before anything is written. The header
 * fields go to fixed offsets, lowest byte first, and the samples follow from byte 44.
 */
#include "audio/wav.hpp"

#include <cstring>
#include <limits>

namespace nuvek::audio {

namespace {

// Overwrites two bytes already present in `out`, so the buffer must be sized beforehand. 0x1234 is
// stored as 34 12.
void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v & 0xff);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

// Accepts only four-character literals; the terminating zero is not copied.
void put_tag(std::vector<uint8_t>& out, size_t at, const char (&tag)[5]) { std::memcpy(out.data() + at, tag, 4); }

constexpr size_t kHeaderSize = 44;
constexpr uint32_t kRecogniserRate = 16000;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode_wav(std::span<const int16_t> samples) {
  return encode_wav_mono16(samples, kRecogniserRate);
}

std::expected<std::vector<uint8_t>, std::string> encode_wav_mono16(std::span<const int16_t> samples,
                                                                   uint32_t sample_rate) {
  // Computed in 64 bits so that the sum below cannot wrap before it is checked. The 36 is the
  // 44-byte header without its first 8 bytes, which the RIFF size leaves out; the largest accepted
  // count is 2,147,483,629 samples.
  const uint64_t data_bytes = static_cast<uint64_t>(samples.size()) * 2;
  if (data_bytes + 36 > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(std::string("too many samples for a WAV file"));
  }
  std::vector<uint8_t> out(kHeaderSize + data_bytes);
  put_tag(out, 0, "RIFF");
  put_u32(out, 4, static_cast<uint32_t>(36 + data_bytes));
  put_tag(out, 8, "WAVE");
  put_tag(out, 12, "fmt ");
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);  // integer PCM
  put_u16(out, 22, kChannels);
  put_u32(out, 24, sample_rate);
  put_u32(out, 28, sample_rate * kBlockAlign);
  put_u16(out, 32, kBlockAlign);
  put_u16(out, 34, kBitsPerSample);
  put_tag(out, 36, "data");
  put_u32(out, 40, static_cast<uint32_t>(data_bytes));
  size_t at = kHeaderSize;
  for (int16_t s : samples) {
    // The cast keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
    put_u16(out, at, static_cast<uint16_t>(s));
    at += 2;
  }
  return out;
}

}  // namespace nuvek::audio
