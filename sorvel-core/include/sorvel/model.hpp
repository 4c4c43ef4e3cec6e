#pragma once
// The model folder as the engine's users see it: what a load reports, the prepared encoder and the run totals of
// the model graphs. The graphs themselves are the engine's own (src/model/graphs.hpp).

#include "sorvel/config.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvel {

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

}  // namespace sorvel
