// sorvel-transcribe MODEL_DIR FILE.wav [--language CODE]: prints the transcript of a 16 kHz mono WAV file.

#include "sorvel/engine.hpp"
#include "sorvel/language.hpp"

#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: sorvel-transcribe MODEL_DIR FILE.wav [--language CODE]\n", stderr);
    return 2;
}

std::optional<std::vector<float>> read_wav(const char* path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "sorvel-transcribe: %s: %s\n", path, sf_strerror(nullptr));
        return std::nullopt;
    }
    if (info.samplerate != 16000 || info.channels != 1) {
        std::fprintf(stderr, "sorvel-transcribe: %s: expected 16000 Hz mono, got %d Hz with %d channels\n", path,
                     info.samplerate, info.channels);
        sf_close(file);
        return std::nullopt;
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        return usage();
    }
    std::optional<sorvel::EngineLanguage> language;
    if (argc == 5) {
        if (std::string_view(argv[3]) != "--language") {
            return usage();
        }
        language = sorvel::parse_language_code(argv[4]);
        if (!language) {
            std::fprintf(stderr, "sorvel-transcribe: unknown language code \"%s\"\n", argv[4]);
            return 2;
        }
    }
    auto samples = read_wav(argv[2]);
    if (!samples) {
        return 1;
    }
    auto engine = sorvel::Engine::create(argv[1], 1, 2);
    if (!engine) {
        std::fprintf(stderr, "sorvel-transcribe: %s\n", engine.error().display().c_str());
        return 1;
    }
    auto out = engine->transcribe(*samples, language);
    if (!out) {
        std::fprintf(stderr, "sorvel-transcribe: %s\n", out.error().display().c_str());
        return 1;
    }
    std::printf("%s\n", out->text.c_str());
    return 0;
}
