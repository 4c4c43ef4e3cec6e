#pragma once
// The four graphs of the transducer model: preprocessor + encoder, prediction network (decoder) and joint.

#include "sorvel/config.hpp"
#include "sorvel/model.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

inline constexpr std::size_t kWindowLimitSamples = 480000;
inline constexpr std::int64_t kStaticMelFrames = 3001;
inline constexpr std::size_t kMelBins = 128;
inline constexpr std::size_t kHopSamples = 160;
inline constexpr std::size_t kEncoderWidth = 1024;
inline constexpr std::size_t kMaxEncoderFrames = 376;
inline constexpr std::size_t kDecoderWidth = 640;
inline constexpr std::size_t kStateSize = 1280;
inline constexpr std::size_t kTopK = 64;

/// Encoder frames in frame-major order: frame t is frames[t * 1024, t * 1024 + 1024).
struct EncoderOutput {
  std::vector<float> frames;
  /// The graph's first `encoder_length` value, 0 when negative; not clamped to the frame count.
  std::size_t valid_frames = 0;

  std::size_t frame_count() const { return frames.size() / kEncoderWidth; }
  std::span<const float> frame(std::size_t t) const {
    return std::span<const float>(frames).subspan(t * kEncoderWidth, kEncoderWidth);
  }
};

/// The prediction network's recurrent state (2 layers x 640 each), owned by the caller.
struct DecoderState {
  std::vector<float> h = std::vector<float>(kStateSize, 0.0F);
  std::vector<float> c = std::vector<float>(kStateSize, 0.0F);
};

struct JointOutput {
  std::uint32_t token_id = 0;
  float token_prob = 0.0F;   // as the graph returns it; clamping is the caller's
  std::size_t duration = 0;  // index into the engine's duration bins
  std::array<std::uint32_t, kTopK> top_k_ids{};
  std::array<float, kTopK> top_k_logits{};
};

/// All operations are safe to call from several threads at once.
class Encoder {
 public:
  virtual ~Encoder() = default;
  /// `samples` is the whole window, already at its final length; `audio_length` counts the real samples.
  virtual std::expected<EncoderOutput, TranscribeError> run_preprocess_encode(std::span<const float> samples,
                                                                              std::size_t audio_length) const = 0;
  /// 480000 for a static graph pair (windows are zero-filled to it), nothing for a dynamic pair.
  virtual std::optional<std::size_t> fixed_window_samples() const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  /// Advances the prediction network by one token; replaces `state` only on success.
  virtual std::expected<std::vector<float>, TranscribeError> run_decoder_step(std::uint32_t token,
                                                                              DecoderState& state) const = 0;
};

class Joint {
 public:
  virtual ~Joint() = default;
  virtual std::expected<JointOutput, TranscribeError> run_joint_step(std::span<const float> encoder_frame,
                                                                     std::span<const float> decoder_output) const = 0;
};

struct ModelGraphs {
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<Joint> joint;
  LoadReport report;
};

/// Opens preprocessor.onnx, encoder.onnx (+ encoder.onnx.data), decoder.onnx and joint_decision.onnx from the
/// folder; 0 threads count as 1. Nothing stays open on failure. A current prepared encoder is opened instead of
/// encoder.onnx; one that is stale or fails to open is passed over for encoder.onnx, never failing the load.
std::expected<ModelGraphs, TranscribeError> load_model(const std::filesystem::path& folder,
                                                       std::size_t intra_op_threads);

}  // namespace sorvel
