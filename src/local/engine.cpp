// The local engine over the on-device recogniser.
#include "local/local.hpp"
#include "local/models_internal.hpp"

#include "log/log.hpp"

#include <sorvel/engine.hpp>

#include <fmt/format.h>

#include <thread>

namespace nuvek::local {

namespace {

class SorvelEngine final : public LocalEngine {
 public:
  explicit SorvelEngine(sorvel::Engine engine) : engine_(std::move(engine)) {}

  // Too-short audio is no error here: it reads as nothing said, which the adapter reports as an empty transcript.
  std::expected<std::string, stt::SttError> transcribe(std::span<const float> samples, uint8_t language) override {
    std::optional<sorvel::EngineLanguage> lang;
    if (language < sorvel::kLanguageCount) lang = static_cast<sorvel::EngineLanguage>(language);
    auto out = engine_.transcribe(samples, lang);
    if (out) return std::move(out->text);
    const sorvel::TranscribeError& e = out.error();
    switch (e.kind()) {
      case sorvel::TranscribeError::Kind::ModelLoad:
        return std::unexpected(stt::SttError::local_model_not_ready("parakeet: " + e.display()));
      case sorvel::TranscribeError::Kind::AudioTooShort: return std::string();
      case sorvel::TranscribeError::Kind::InvalidAudio:
      case sorvel::TranscribeError::Kind::Inference:
      case sorvel::TranscribeError::Kind::Shape:
      case sorvel::TranscribeError::Kind::InvalidConfig: break;
    }
    return std::unexpected(stt::SttError::local_inference("parakeet transcribe: " + e.display()));
  }

 private:
  sorvel::Engine engine_;
};

}  // namespace

size_t intra_op_threads_for(size_t hardware_threads) { return sorvel::default_intra_op_threads(hardware_threads); }

std::expected<std::unique_ptr<LocalEngine>, std::string> build_engine(const fs::path& profile_dir,
                                                                      const ProfileDescriptor& descriptor) {
  // Two window workers: a long recording's next window goes through the encoder while the last one is decoded.
  auto engine = sorvel::Engine::create(
      profile_dir,
      {.intra_op_threads = intra_op_threads_for(std::thread::hardware_concurrency()), .window_threads = 2});
  if (!engine) {
    return std::unexpected(
        fmt::format("parakeet load {} from {}: {}", descriptor.id, profile_dir.string(), engine.error().display()));
  }
  const sorvel::LoadReport& report = engine->load_report();
  if (!report.prepared_skipped.empty()) {
    log::warn("nuvek_core::local::engine", "parakeet {}: prepared encoder not used ({}); loaded {}", descriptor.id,
              report.prepared_skipped, report.encoder_file);
  }
  // ONNX Runtime's first run of each graph costs far more than later ones; paying it here keeps it out of the
  // first dictation after a load. A model that cannot even decode silence will fail that dictation with the
  // same error, so a failed warm-up is only reported.
  if (auto warm = engine->warm_up(); !warm) {
    log::warn("nuvek_core::local::engine", "parakeet warm-up of {} failed: {}", descriptor.id, warm.error().display());
  }
  return std::make_unique<SorvelEngine>(std::move(*engine));
}

}  // namespace nuvek::local
