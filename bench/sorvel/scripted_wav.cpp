// scripted-wav SECONDS FILE.wav [SEED [MURMUR_EVERY]]: writes the scripted "speech" the benchmarks decode
// (scripted_audio.hpp) as a 16 kHz mono float WAV, so that sorvel-transcribe times the same audio as the engine's
// benchmarks; with MURMUR_EVERY n above 0 every n-th pause is 2 s of voiced murmur, where seam repair decodes
// again (the engine's reference cases).

#include "scripted_audio.hpp"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: scripted-wav SECONDS FILE.wav [SEED [MURMUR_EVERY]]\n", stderr);
    return 2;
  }
  const double seconds = std::strtod(argv[1], nullptr);
  const auto seed = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 42);
  const auto murmur_every = static_cast<std::size_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0);
  const auto audio = sorvel::scripted::speech(seconds, seed, murmur_every);
  SF_INFO info{};
  info.samplerate = static_cast<int>(sorvel::kSampleRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;  // the scripted values are far outside [-1, 1]
  SNDFILE* file = sf_open(argv[2], SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "scripted-wav: %s: %s\n", argv[2], sf_strerror(nullptr));
    return 1;
  }
  const auto written = sf_write_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.samples.size()));
  sf_close(file);
  if (written != static_cast<sf_count_t>(audio.samples.size())) {
    std::fprintf(stderr, "scripted-wav: %s: short write\n", argv[2]);
    return 1;
  }
  std::printf("%zu tokens\n", audio.tokens.size());
  return 0;
}
