#pragma once
// Stand-ins for the model parts that read the scripted frame layout of scripted_audio.hpp without ONNX Runtime,
// with failures that a test can plant in the audio.

#include "model/graphs.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace sorvel::fake {

/// A frame whose sample 1280 t + 3 holds this value makes the encoder fail; kThrowMark makes it throw.
inline constexpr float kFailMark = -7.0F;
inline constexpr float kThrowMark = -9.0F;
/// The same value in sample 3 of a window's first frame makes the encoder hear nothing in that window.
inline constexpr float kDeafMark = -5.0F;

/// Frame t holds samples [1280 t, 1280 t + 1024) of the window; as many frames as hops in the valid length.
class Encoder final : public sorvel::Encoder {
 public:
  std::expected<EncoderOutput, TranscribeError> run_preprocess_encode(std::span<const float> samples,
                                                                      std::size_t audio_length) const override {
    runs.fetch_add(1);
    {
      std::lock_guard lock(mutex);
      lengths.push_back(samples.size());
    }
    EncoderOutput out;
    if (samples.size() > 3 && samples[3] == kDeafMark) {
      return out;
    }
    const std::size_t frames = (samples.size() + kFrameSamples - 1) / kFrameSamples;
    out.frames.assign(frames * kEncoderWidth, 0.0F);
    for (std::size_t t = 0; t < frames; ++t) {
      for (std::size_t k = 0; k < kEncoderWidth && t * kFrameSamples + k < samples.size(); ++k) {
        out.frames[t * kEncoderWidth + k] = samples[t * kFrameSamples + k];
      }
      if (t * kFrameSamples + 3 < samples.size()) {
        const float mark = samples[t * kFrameSamples + 3];
        if (mark == kFailMark) {
          return std::unexpected(TranscribeError::inference("encoder: scripted failure"));
        }
        if (mark == kThrowMark) {
          throw std::runtime_error("scripted exception");
        }
      }
    }
    out.valid_frames = (audio_length + kFrameSamples - 1) / kFrameSamples;
    return out;
  }
  std::optional<std::size_t> fixed_window_samples() const override { return std::nullopt; }

  mutable std::atomic<std::size_t> runs{0};
  mutable std::mutex mutex;
  mutable std::vector<std::size_t> lengths;  // samples of every window, in call order
};

class Decoder final : public sorvel::Decoder {
 public:
  std::expected<std::vector<float>, TranscribeError> run_decoder_step(std::uint32_t token,
                                                                      DecoderState&) const override {
    return std::vector<float>(kDecoderWidth, static_cast<float>(token));
  }
};

class Joint final : public sorvel::Joint {
 public:
  std::expected<JointOutput, TranscribeError> run_joint_step(std::span<const float> x,
                                                             std::span<const float>) const override {
    steps.fetch_add(1);
    JointOutput o;
    o.token_id = x[0] == 0.0F ? kBlankId : static_cast<std::uint32_t>(x[0] - 1.0F);
    o.duration = static_cast<std::size_t>(x[1]);
    o.token_prob = 1.0F - x[2];
    return o;
  }

  mutable std::atomic<std::size_t> steps{0};
};

/// Fresh fake parts; `encoder` and `joint` (if given) receive pointers to those parts for counting their runs.
inline ModelGraphs graphs(const Encoder** encoder = nullptr, const Joint** joint = nullptr) {
  ModelGraphs g;
  auto enc = std::make_unique<Encoder>();
  if (encoder != nullptr) {
    *encoder = enc.get();
  }
  auto jnt = std::make_unique<Joint>();
  if (joint != nullptr) {
    *joint = jnt.get();
  }
  g.encoder = std::move(enc);
  g.decoder = std::make_unique<Decoder>();
  g.joint = std::move(jnt);
  return g;
}

}  // namespace sorvel::fake
