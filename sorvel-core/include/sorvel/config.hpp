#pragma once
// The engine's fixed settings, their check, and the engine's one error type.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <vector>

namespace sorvel {

class TranscribeError;

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint32_t kVocabSize = 8192;
inline constexpr std::uint32_t kBlankId = 8192;
/// One encoder frame: 80 ms at 16 kHz.
inline constexpr std::size_t kFrameSamples = 1280;

/// Settings fixed when an engine is built and never changed afterwards.
struct EngineConfig {
  std::vector<std::uint32_t> durations{0, 1, 2, 3, 4};
  std::size_t tail_max_steps = 10;
  std::size_t max_emissions = 150;
  std::size_t tail_blank_patience = 5;
  std::uint32_t blank_id = kBlankId;
  double left_context_s = 3.04;
  double right_context_s = 6.0;
  double merge_overlap_s = 2.0;
  double seam_gap_s = 1.5;
  /// ONNX Runtime's intra-op threads in each of the four model sessions `Engine::create` opens (0 counts as
  /// 1); an engine built from parts opens none.
  std::size_t intra_op_threads = 1;
  /// Workers that decode the windows of a long recording at once (0 counts as 1).
  std::size_t window_threads = 1;
  float repick_threshold = 0.8F;
  bool seam_repair = true;

  /// The engine's settings with the given window worker count (0 counts as 1).
  static EngineConfig with_window_threads(std::size_t window_threads);

  /// Nothing when the engine can work with these settings; otherwise an `InvalidConfig` error that names the
  /// first setting refused and why. The thread counts are never refused (0 counts as 1).
  std::expected<void, TranscribeError> validate() const;
};

/// The intra-op thread count the application gives each model session: half the hardware threads, at least 1
/// and at most 4 (an unknown count, 0, counts as 1).
std::size_t default_intra_op_threads(std::size_t hardware_threads);

/// Seconds to samples at 16 kHz, truncated toward zero; a negative result counts as 0.
std::size_t seconds_to_samples(double seconds);

/// Every failure of the engine. Display texts come from `display()`.
class TranscribeError {
 public:
  enum class Kind { ModelLoad, AudioTooShort, InvalidAudio, Inference, Shape, InvalidConfig };

  static TranscribeError model_load(std::string text) { return {Kind::ModelLoad, std::move(text), 0}; }
  static TranscribeError audio_too_short(std::size_t samples) { return {Kind::AudioTooShort, {}, samples}; }
  static TranscribeError invalid_audio(std::string text) { return {Kind::InvalidAudio, std::move(text), 0}; }
  static TranscribeError inference(std::string text) { return {Kind::Inference, std::move(text), 0}; }
  static TranscribeError shape(std::string text) { return {Kind::Shape, std::move(text), 0}; }
  static TranscribeError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text), 0}; }

  Kind kind() const { return kind_; }
  /// The text payload (empty for `AudioTooShort`).
  const std::string& text() const { return text_; }
  /// The sample count of `AudioTooShort` (0 otherwise).
  std::size_t samples() const { return samples_; }
  std::string display() const;

  friend bool operator==(const TranscribeError&, const TranscribeError&) = default;

 private:
  TranscribeError(Kind kind, std::string text, std::size_t samples)
      : kind_(kind), text_(std::move(text)), samples_(samples) {}

  Kind kind_;
  std::string text_;
  std::size_t samples_;
};

/// The text of a caught exception: its message when it carries one (a std::exception, a std::string or a
/// C string), otherwise "unknown panic".
std::string panic_message(const std::exception_ptr& payload);

}  // namespace sorvel
