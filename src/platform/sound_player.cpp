// WAV decoding from memory (libsndfile over a memory reader).
#include "platform/sound_player.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace nuvek::platform {

namespace {

struct MemoryReader {
  std::span<const uint8_t> bytes;
  sf_count_t at = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryReader*>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  const auto size = static_cast<sf_count_t>(r->bytes.size());
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : size;
  r->at = std::clamp<sf_count_t>(base + offset, 0, size);
  return r->at;
}

sf_count_t mem_read(void* out, sf_count_t count, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  const auto size = static_cast<sf_count_t>(r->bytes.size());
  const sf_count_t n = std::clamp<sf_count_t>(count, 0, size - r->at);
  if (n > 0) std::memcpy(out, r->bytes.data() + r->at, static_cast<size_t>(n));
  r->at += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t mem_tell(void* user) { return static_cast<MemoryReader*>(user)->at; }

}  // namespace

std::expected<DecodedSound, std::string> decode_wav(std::span<const uint8_t> bytes) {
  MemoryReader reader{bytes};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &reader);
  if (file == nullptr) return std::unexpected(std::string(sf_strerror(nullptr)));
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
    sf_close(file);
    return std::unexpected(std::string("not a WAV file"));
  }
  if (info.channels < 1 || info.channels > 32 || info.samplerate < 1 || info.frames < 0) {
    sf_close(file);
    return std::unexpected(std::string("unusable WAV format"));
  }
  DecodedSound sound;
  sound.sample_rate = static_cast<uint32_t>(info.samplerate);
  sound.channels = static_cast<uint16_t>(info.channels);
  sound.samples.resize(static_cast<size_t>(info.frames) * sound.channels);
  const sf_count_t got = sf_readf_float(file, sound.samples.data(), info.frames);
  sound.samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * sound.channels);
  sf_close(file);
  return sound;
}

}  // namespace nuvek::platform
