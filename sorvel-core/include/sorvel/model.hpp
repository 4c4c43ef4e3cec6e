#pragma once
// The four graphs of the transducer model: preprocessor + encoder, prediction network (decoder) and joint.

#include "sorvel/config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    float token_prob = 0.0F;  // as the graph returns it; clamping is the caller's
    std::size_t duration = 0; // index into the engine's duration bins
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

/// How a load went: which encoder file the sessions came from and how long each session took to create.
struct LoadReport {
    /// "encoder.onnx", or the prepared encoder's file when a current one was there and opened.
    std::string encoder_file;
    /// Why a prepared encoder that was there was not used ("" when it was used or there was none).
    std::string prepared_skipped;
    double preprocessor_ms = 0;
    double encoder_ms = 0;
    double decoder_ms = 0;
    double joint_ms = 0;
};

struct ModelGraphs {
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<Decoder> decoder;
    std::unique_ptr<Joint> joint;
    LoadReport report;
};

/// The prepared encoder: encoder.onnx as ONNX Runtime optimised it, with its weights already laid out for the
/// kernels in the data file beside it, and a stamp naming the runtime, the processor and the files it was made
/// from and of. Creating a session from encoder.onnx lays every weight out anew, which is nearly all of a
/// load; from the prepared file the session maps the laid-out weights instead. The same kernels then read the
/// same bytes, so the results are the same.
inline constexpr std::string_view kPreparedEncoderFile = "encoder.prepared.onnx";
inline constexpr std::string_view kPreparedEncoderDataFile = "encoder.prepared.onnx.data";
inline constexpr std::string_view kPreparedEncoderStampFile = "encoder.prepared.json";
/// The stamp before it is renamed into place; a preparation cut off at that moment leaves it behind.
inline constexpr std::string_view kPreparedEncoderStampTempFile = "encoder.prepared.json.tmp";
/// Every name a preparation writes, in the order it writes them (the stamp last: without it the others are
/// ignored), so that a model folder's check can tell them from foreign files.
inline constexpr std::array<std::string_view, 4> kPreparedEncoderFiles = {
    kPreparedEncoderFile, kPreparedEncoderDataFile, kPreparedEncoderStampTempFile, kPreparedEncoderStampFile};

/// Writes the prepared encoder into the folder, replacing one that is there. Blocking: it creates one encoder
/// session and writes about twice the encoder's weights. Nothing of it stays behind on failure.
std::expected<void, TranscribeError> prepare_encoder(const std::filesystem::path& folder);
/// The same written into another folder `into` (on the same volume): the stamp names the encoder files of
/// `folder`, and once the prepared files are renamed into `folder`, the stamp last, the folder holds a current
/// prepared encoder. Nothing of it stays in `into` on failure.
std::expected<void, TranscribeError> prepare_encoder(const std::filesystem::path& folder,
                                                     const std::filesystem::path& into);
/// "" when the folder's prepared encoder is complete and was made by this runtime on this processor from the
/// folder's encoder files as they are now; otherwise why not.
std::string prepared_encoder_stale(const std::filesystem::path& folder);

/// Time spent inside ONNX Runtime's run calls of the model graphs and the number of those calls, summed over the
/// whole process (every engine and thread) since it started. Costs two clock reads per run; benchmarks compare
/// it with the wall time, and count the encoder windows and the decoder and joint steps of a transcription.
struct GraphRunTotals {
    std::uint64_t preprocessor_ns = 0;
    std::uint64_t encoder_ns = 0;
    std::uint64_t decoder_ns = 0;
    std::uint64_t joint_ns = 0;
    std::uint64_t preprocessor_runs = 0;
    std::uint64_t encoder_runs = 0;
    std::uint64_t decoder_runs = 0;
    std::uint64_t joint_runs = 0;
    std::uint64_t runs = 0;

    std::uint64_t total_ns() const { return preprocessor_ns + encoder_ns + decoder_ns + joint_ns; }
};
GraphRunTotals graph_run_totals();

/// Opens preprocessor.onnx, encoder.onnx (+ encoder.onnx.data), decoder.onnx and joint_decision.onnx from the
/// folder; 0 threads count as 1. Nothing stays open on failure. A current prepared encoder is opened instead of
/// encoder.onnx; one that is stale or fails to open is passed over for encoder.onnx, never failing the load.
std::expected<ModelGraphs, TranscribeError> load_model(const std::filesystem::path& folder,
                                                       std::size_t intra_op_threads);

}  // namespace sorvel
