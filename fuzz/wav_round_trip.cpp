// The in-memory WAV writer: any samples at the rates in use, written, then read back by libsndfile with
// the same rate, one channel and the same samples.
#include "fuzz_support.hpp"
#include "audio/wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Borrows the encoded bytes, which must outlive it. The callbacks keep `at` between 0 and the
// size, so the read needs no check of its own for a cursor past the end.
struct WavReadBack {
  const std::vector<uint8_t>* bytes;
  sf_count_t at = 0;
};

sf_count_t wav_rt_length(void* user) { return static_cast<sf_count_t>(static_cast<WavReadBack*>(user)->bytes->size()); }
sf_count_t wav_rt_seek(sf_count_t offset, int whence, void* user) {
  auto* r = static_cast<WavReadBack*>(user);
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->at : static_cast<sf_count_t>(r->bytes->size());
  // With 50 bytes, a seek of +10 from the end stays at 50, and one of -20 from position 10 lands
  // on 0.
  r->at = std::clamp<sf_count_t>(base + offset, 0, static_cast<sf_count_t>(r->bytes->size()));
  return r->at;
}
sf_count_t wav_rt_read(void* out, sf_count_t count, void* user) {
  auto* r = static_cast<WavReadBack*>(user);
  // Near the end this gives a short count, and at the end 0, which libsndfile takes as the end of
  // the file.
  sf_count_t n = std::min<sf_count_t>(count, static_cast<sf_count_t>(r->bytes->size()) - r->at);
  std::memcpy(out, r->bytes->data() + r->at, static_cast<size_t>(n));
  r->at += n;
  return n;
}
sf_count_t wav_rt_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t wav_rt_tell(void* user) { return static_cast<WavReadBack*>(user)->at; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nuvek;
  nuvek::fuzz::Input in(data, size);
  static constexpr uint32_t kRates[] = {16000, 44100, 48000, 8000, 22050};
  const uint32_t rate = kRates[in.byte() % std::size(kRates)];
  auto rest = in.rest();
  // An odd last byte is dropped: 5 bytes make 2 samples.
  std::vector<int16_t> samples(rest.size() / 2);
  // Copied rather than cast, since the input need not be aligned for int16_t.
  if (!samples.empty()) std::memcpy(samples.data(), rest.data(), samples.size() * 2);

  // The 16000 case takes the writer without a rate argument, so both entry points are covered.
  auto wav = rate == 16000 ? audio::encode_wav(samples) : audio::encode_wav_mono16(samples, rate);
  NUVEK_FUZZ_CHECK(wav.has_value());
  // A 44-byte header, then two bytes a sample: 3 samples make 50 bytes.
  NUVEK_FUZZ_CHECK(wav->size() == 44 + 2 * samples.size());

  WavReadBack reader{&*wav};
  SF_VIRTUAL_IO io{wav_rt_length, wav_rt_seek, wav_rt_read, wav_rt_write, wav_rt_tell};
  // libsndfile wants the format field zero when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &reader);
  NUVEK_FUZZ_CHECK(file != nullptr);
  NUVEK_FUZZ_CHECK(info.channels == 1);
  NUVEK_FUZZ_CHECK(static_cast<uint32_t>(info.samplerate) == rate);
  NUVEK_FUZZ_CHECK(info.frames == static_cast<sf_count_t>(samples.size()));
  std::vector<int16_t> back(samples.size());
  // Counts frames, not samples; `back` is large enough only because the channel count was checked
  // to be 1.
  sf_count_t got = sf_readf_short(file, back.data(), static_cast<sf_count_t>(back.size()));
  sf_close(file);
  NUVEK_FUZZ_CHECK(got == static_cast<sf_count_t>(samples.size()));
  NUVEK_FUZZ_CHECK(back == samples);
  return 0;
}
