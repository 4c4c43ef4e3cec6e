#pragma once
// The on-device recogniser: built once from a model folder, then turns 16 kHz mono samples into text.

#include "sorvel/config.hpp"
#include "sorvel/language.hpp"
#include "sorvel/model.hpp"
#include "sorvel/vocab.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvel {

// The engine's own parts, declared in its sources: its users never need them (its tests and tools do).
struct ModelGraphs;
struct StageTimes;
class WindowDecoder;

struct TranscribeOutput {
  std::string text;
  /// One per token, sorted by frame, without bracketed special pieces.
  std::vector<Word> words;
  /// The mean token probability, clamped to [0.1, 1]; 0.1 for an empty transcript.
  float confidence = 0.1F;
};

/// Immutable after creation and safe to use from several threads at once; each call keeps its own state.
class Engine {
 public:
  /// Checks the settings (`EngineConfig::validate`), then loads "vocab.json" and the four graphs from the folder,
  /// each session with the settings' intra-op thread count.
  static std::expected<Engine, TranscribeError> create(const std::filesystem::path& model_folder, EngineConfig config);

  /// An engine over parts already loaded (or stand-ins for them), with the given settings.
  static Engine from_parts(ModelGraphs graphs, Vocabulary vocabulary, EngineConfig config);

  std::expected<TranscribeOutput, TranscribeError> transcribe(std::span<const float> samples,
                                                              std::optional<EngineLanguage> language,
                                                              StageTimes* times = nullptr) const;

  /// The decoded tokens alone (the step before text and words).
  std::expected<std::vector<TokenRecord>, TranscribeError> transcribe_tokens(std::span<const float> samples,
                                                                             std::optional<EngineLanguage> language,
                                                                             StageTimes* times = nullptr) const;

  /// Decodes one window of silence of `samples` samples (0: the shortest the engine accepts, 0.3 s), so that
  /// ONNX Runtime's first-run costs (each graph's buffers, its worker threads, the first touch of every
  /// weight) are paid here instead of by the first recording. Those costs hardly depend on the window's
  /// length: after 0.3 s the first 5 s and 60 s transcriptions already cost what later ones cost, while a
  /// full window would add seconds to every load. The tokens are discarded; the error is returned for the
  /// caller to report.
  std::expected<void, TranscribeError> warm_up(std::size_t samples = 0) const;

  const EngineConfig& config() const;
  const Vocabulary& vocabulary() const { return *vocabulary_; }
  /// Recordings up to this many samples are decoded as one window.
  std::size_t single_window_limit() const;
  /// Which encoder file the load opened and what each session cost (empty for an engine from parts).
  const LoadReport& load_report() const { return load_report_; }

 private:
  Engine(std::shared_ptr<const WindowDecoder> decoder, std::shared_ptr<const Vocabulary> vocabulary, LoadReport report)
      : window_decoder_(std::move(decoder)), vocabulary_(std::move(vocabulary)), load_report_(std::move(report)) {}

  std::shared_ptr<const WindowDecoder> window_decoder_;
  std::shared_ptr<const Vocabulary> vocabulary_;
  LoadReport load_report_;
};

}  // namespace sorvel
