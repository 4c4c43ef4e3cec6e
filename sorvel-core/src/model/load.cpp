// The load of a model folder: the four sessions, the prepared encoder in place of encoder.onnx when it is
// current, and the time axes that tell a static graph pair from a dynamic one.

#include "model/onnx.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace sorvel {

namespace {

// Opens the sessions one after another and stops at the first failure; those already open are held
// by local owners, so an early return closes them. The time axes are compared as soon as the
// preprocessor and encoder are open, so an unsupported pair fails before the decoder and joint are
// loaded. Along the way a LoadReport collects the time of each step, measured from a start point
// reset before it, and the choice of encoder file.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// The prepared encoder when it is current and opens, encoder.onnx otherwise; `report` says which and why.
GraphResult<std::unique_ptr<GraphSession>> open_encoder(const std::filesystem::path& folder, std::size_t threads,
                                                        LoadReport& report) {
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup counts as no stamp, and encoder.onnx
  // is used with prepared_skipped left unset.
  if (std::filesystem::exists(folder / kPreparedEncoderStampFile, ec)) {
    // An empty string means current. Otherwise it holds the reason, and a failed open below puts
    // its own message there, so both cases reach the report the same way.
    std::string stale = prepared_encoder_stale(folder);
    if (stale.empty()) {
      auto prepared = open_session(folder, kPreparedEncoderFile, threads);
      if (prepared) {
        report.encoder_file = std::string(kPreparedEncoderFile);
        return prepared;
      }
      stale = prepared.error().display();
    }
    report.prepared_skipped = std::move(stale);
  }
  report.encoder_file = "encoder.onnx";
  return open_session(folder, "encoder.onnx", threads);
}

}  // namespace

GraphResult<ModelGraphs> load_model(const std::filesystem::path& folder, std::size_t intra_op_threads) {
  // Zero is raised to 1 here, so each session gets the same count.
  const std::size_t threads = std::max<std::size_t>(intra_op_threads, 1);
  LoadReport report;
  auto started = std::chrono::steady_clock::now();
  auto pre = open_session(folder, "preprocessor.onnx", threads);
  if (!pre) {
    return std::unexpected(pre.error());
  }
  report.preprocessor_ms = ms_since(started);
  started = std::chrono::steady_clock::now();
  auto enc = open_encoder(folder, threads, report);
  if (!enc) {
    return std::unexpected(enc.error());
  }
  report.encoder_ms = ms_since(started);
  // Axis 1 of [1, samples] and axis 2 of [1, 128, frames] are the time axes. Both are read while
  // pre and enc still own their sessions.
  auto audio_axis = input_dim(**pre, "audio_signal", 1);
  if (!audio_axis) {
    return std::unexpected(audio_axis.error());
  }
  auto mel_axis = input_dim(**enc, "mel", 2);
  if (!mel_axis) {
    return std::unexpected(mel_axis.error());
  }
  std::optional<std::size_t> fixed;
  // The two numbers belong together: 480000 / 160 + 1 = 3001. A mixed pair, such as 480000 with
  // -1, is refused.
  if (*audio_axis == static_cast<std::int64_t>(kWindowLimitSamples) && *mel_axis == kStaticMelFrames) {
    fixed = kWindowLimitSamples;
  } else if (!(*audio_axis == -1 && *mel_axis == -1)) {
    return std::unexpected(
        TranscribeError::model_load("unsupported time dims: audio_signal " + std::to_string(*audio_axis) + ", mel " +
                                    std::to_string(*mel_axis) + " (expected " + std::to_string(kWindowLimitSamples) +
                                    "/" + std::to_string(kStaticMelFrames) + " or both dynamic)"));
  }
  started = std::chrono::steady_clock::now();
  auto dec = open_session(folder, "decoder.onnx", threads);
  if (!dec) {
    return std::unexpected(dec.error());
  }
  report.decoder_ms = ms_since(started);
  started = std::chrono::steady_clock::now();
  auto joint = open_session(folder, "joint_decision.onnx", threads);
  if (!joint) {
    return std::unexpected(joint.error());
  }
  report.joint_ms = ms_since(started);
  ModelGraphs graphs;
  // Moved only after joint_ms is set, the last field to be filled.
  graphs.report = std::move(report);
  graphs.encoder = make_onnx_encoder(fixed, std::move(*pre), std::move(*enc));
  graphs.decoder = make_onnx_decoder(std::move(*dec));
  graphs.joint = make_onnx_joint(std::move(*joint));
  return graphs;
}

}  // namespace sorvel
