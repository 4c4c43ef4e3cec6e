// The encoder graph pair: one window's samples through the preprocessor and the encoder, every tensor shaped
// and checked on the way, the frames brought to frame-major order.

#include "model/onnx.hpp"

#include "ort.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel {

namespace {

// Turns one window of samples into encoder frames by running two sessions in a row: the
// preprocessor's mel and its length become the encoder's inputs. load_model builds the object
// through make_onnx_encoder and hands it on behind the Encoder interface. The object keeps no
// state between runs, so threads meet only at the two session locks, which are taken one after the
// other and never together. A refused input, a failed run or an unexpected output shape comes back
// as an error in place of a result.
constexpr std::size_t kStaticEncoderFrames = 376;

/// Brings the encoder output to frame-major order in one pass over ONNX Runtime's buffer.
GraphResult<std::vector<float>> normalise_encoder_output(std::span<const std::int64_t> dims,
                                                         std::span<const float> values) {
  // At most 376 frames are accepted, far below the width of 1024, so a shape can match only one of
  // the two layouts below; [1,1024,1024] matches neither.
  const auto width = static_cast<std::int64_t>(kEncoderWidth);
  const auto max_frames = static_cast<std::int64_t>(kMaxEncoderFrames);
  auto frames_ok = [&](std::int64_t t) { return t >= 1 && t <= max_frames; };
  // Called only after frames_ok has passed, so t is positive and t * 1024 stays at or below
  // 385024. It ties the buffer's size to the dims, which keeps the copy loop within the buffer.
  auto check_count = [&](std::size_t t) -> GraphResult<void> {
    if (values.size() != t * kEncoderWidth) {
      return std::unexpected(TranscribeError::shape("encoder has " + std::to_string(values.size()) +
                                                    " values, expected " + std::to_string(t * kEncoderWidth)));
    }
    return {};
  };
  if (dims.size() == 3 && dims[0] == 1 && dims[1] == width && frames_ok(dims[2])) {
    const auto t_count = static_cast<std::size_t>(dims[2]);
    if (auto ok = check_count(t_count); !ok) {
      return std::unexpected(ok.error());
    }
    std::vector<float> out(values.size());
    // Each channel holds its t_count values in a row here. With 376 frames, channel 2 of frame 3
    // is read at 2 * 376 + 3 = 755 and written at 3 * 1024 + 2 = 3074.
    for (std::size_t c = 0; c < kEncoderWidth; ++c) {
      const float* row = values.data() + c * t_count;
      for (std::size_t t = 0; t < t_count; ++t) {
        out[t * kEncoderWidth + c] = row[t];
      }
    }
    return out;
  }
  if (dims.size() == 3 && dims[0] == 1 && dims[2] == width && frames_ok(dims[1])) {
    if (auto ok = check_count(static_cast<std::size_t>(dims[1])); !ok) {
      return std::unexpected(ok.error());
    }
    // Already frame-major, so a straight copy will do; the copy is needed because the result
    // outlives the buffer that values looks into.
    return std::vector<float>(values.begin(), values.end());
  }
  return std::unexpected(TranscribeError::shape(
      "encoder shape " + dims_text(dims) + ", expected [1," + std::to_string(kEncoderWidth) + ",T] or [1,T," +
      std::to_string(kEncoderWidth) + "] with 1 <= T <= " + std::to_string(kMaxEncoderFrames)));
}

class OnnxEncoder final : public Encoder {
 public:
  OnnxEncoder(std::optional<std::size_t> fixed, std::unique_ptr<GraphSession> pre, std::unique_ptr<GraphSession> enc)
      : fixed_(fixed), preprocessor_(std::move(pre)), encoder_(std::move(enc)) {}

  std::optional<std::size_t> fixed_window_samples() const override { return fixed_; }

  GraphResult<EncoderOutput> run_preprocess_encode(std::span<const float> samples,
                                                   std::size_t audio_length) const override {
    const std::size_t n = samples.size();
    // A static pair takes only its exact length, so a shorter last window has to be filled up
    // before the call; a dynamic pair takes any length up to the limit.
    if (fixed_) {
      if (n != *fixed_) {
        return std::unexpected(TranscribeError::shape(count_message("audio_signal", n, *fixed_)));
      }
    } else if (n < 1 || n > kWindowLimitSamples) {
      return std::unexpected(TranscribeError::shape("audio_signal has " + std::to_string(n) +
                                                    " values, expected 1..=" + std::to_string(kWindowLimitSamples)));
    }
    // Equality is allowed, as a full window has no fill, and so is 0.
    if (audio_length > n) {
      return std::unexpected(TranscribeError::shape("audio_length " + std::to_string(audio_length) + " exceeds the " +
                                                    std::to_string(n) + "-sample window"));
    }
    // Mel frames expected for the whole window, fill included: 480000 samples give 3001 and 16000
    // give 101. The division drops a partial hop, so 16100 samples also give 101.
    const std::size_t m = n / kHopSamples + 1;

    auto length32 = fit_i32(static_cast<std::int64_t>(audio_length));
    if (!length32) {
      return std::unexpected(length32.error());
    }
    const std::array<std::int64_t, 2> audio_dims{1, static_cast<std::int64_t>(n)};
    const std::array<std::int64_t, 1> one{1};
    const std::array<std::int32_t, 1> length_value{*length32};
    auto audio = make_input("audio_signal", samples, audio_dims);
    if (!audio) {
      return std::unexpected(audio.error());
    }
    auto length = make_input("audio_length", std::span<const std::int32_t>(length_value), one);
    if (!length) {
      return std::unexpected(length.error());
    }

    std::vector<float> mel;
    std::vector<std::int64_t> mel_dims;
    std::vector<std::int64_t> mel_length;
    {
      // The lock ends with this block, so another thread can use the preprocessor while this one
      // is in the encoder. It is declared before the outputs and therefore released after they are
      // destroyed.
      const auto held = hold_session(*preprocessor_);
      static constexpr std::array<const char*, 2> names{"audio_signal", "audio_length"};
      const std::array<const OrtValue*, 2> inputs{audio->get(), length->get()};
      auto outputs = run_locked(*preprocessor_, "preprocessor", names, inputs);
      if (!outputs) {
        return std::unexpected(outputs.error());
      }
      auto view = outputs->floats("mel");
      if (!view) {
        return std::unexpected(view.error());
      }
      auto data = view->as<float>();
      // Copied because the view looks into outputs, which is gone at the end of the block, while
      // the encoder reads the mel after that.
      mel.assign(data.begin(), data.end());
      mel_dims = view->dims;
      auto lengths = outputs->int_vector("mel_length");
      if (!lengths) {
        return std::unexpected(lengths.error());
      }
      mel_length = std::move(*lengths);
    }

    const std::array<std::int64_t, 3> expected_mel{1, static_cast<std::int64_t>(kMelBins),
                                                   static_cast<std::int64_t>(m)};
    // Checked before expected_mel is reused as the dims of the encoder's input, so those dims are
    // the ones the preprocessor reported.
    if (!std::ranges::equal(mel_dims, expected_mel)) {
      return std::unexpected(TranscribeError::shape("mel shape " + dims_text(mel_dims) + ", expected [1," +
                                                    std::to_string(kMelBins) + "," + std::to_string(m) + "]"));
    }
    if (mel_length.empty()) {
      return std::unexpected(TranscribeError::shape("output `mel_length` is empty"));
    }
    // The lengths are read as 64-bit values but passed on as 32-bit; one out of range becomes an
    // error instead of being cut off. front() relies on the empty check above.
    auto mel_length32 = fit_i32(mel_length.front());
    if (!mel_length32) {
      return std::unexpected(mel_length32.error());
    }
    const std::array<std::int32_t, 1> mel_length_value{*mel_length32};
    auto mel_value = make_input("mel", std::span<const float>(mel), expected_mel);
    if (!mel_value) {
      return std::unexpected(mel_value.error());
    }
    auto mel_length_input = make_input("mel_length", std::span<const std::int32_t>(mel_length_value), one);
    if (!mel_length_input) {
      return std::unexpected(mel_length_input.error());
    }

    EncoderOutput result;
    std::vector<std::int64_t> encoder_length;
    {
      const auto held = hold_session(*encoder_);
      static constexpr std::array<const char*, 2> names{"mel", "mel_length"};
      const std::array<const OrtValue*, 2> inputs{mel_value->get(), mel_length_input->get()};
      auto outputs = run_locked(*encoder_, "encoder", names, inputs);
      if (!outputs) {
        return std::unexpected(outputs.error());
      }
      auto view = outputs->floats("encoder");
      if (!view) {
        return std::unexpected(view.error());
      }
      // Reordered while outputs is still alive, since the view reads its buffer; what leaves the
      // block is a vector of its own.
      auto frames = normalise_encoder_output(view->dims, view->as<float>());
      if (!frames) {
        return std::unexpected(frames.error());
      }
      result.frames = std::move(*frames);
      auto lengths = outputs->int_vector("encoder_length");
      if (!lengths) {
        return std::unexpected(lengths.error());
      }
      encoder_length = std::move(*lengths);
    }

    // The reordering accepts 1 to 376 frames; a static pair has to give all 376, even when much of
    // the window is fill.
    if (fixed_ && result.frame_count() != kStaticEncoderFrames) {
      return std::unexpected(TranscribeError::shape("static encoder emitted " + std::to_string(result.frame_count()) +
                                                    " frames, expected " + std::to_string(kStaticEncoderFrames)));
    }
    if (encoder_length.empty()) {
      return std::unexpected(TranscribeError::shape("output `encoder_length` is empty"));
    }
    // Cast directly to an unsigned type, a length of -1 would become a huge count. A length above
    // frame_count() passes through as it is.
    result.valid_frames = encoder_length.front() > 0 ? static_cast<std::size_t>(encoder_length.front()) : 0;
    return result;
  }

 private:
  // Empty for a dynamic pair. When set, it demands an exact sample count going in and the static
  // frame count coming out.
  std::optional<std::size_t> fixed_;
  std::unique_ptr<GraphSession> preprocessor_;
  std::unique_ptr<GraphSession> encoder_;
};

}  // namespace

// Takes ownership of both sessions, which each run dereferences without a check, so neither may be
// null. The window must agree with the graphs' time axes, which load_model reads before calling
// this.
std::unique_ptr<Encoder> make_onnx_encoder(std::optional<std::size_t> fixed_window,
                                           std::unique_ptr<GraphSession> preprocessor,
                                           std::unique_ptr<GraphSession> encoder) {
  return std::make_unique<OnnxEncoder>(fixed_window, std::move(preprocessor), std::move(encoder));
}

}  // namespace sorvel
