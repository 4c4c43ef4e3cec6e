// The two graphs of each decoding step: the prediction network (decoder), which advances by one token, and the
// joint, which scores one encoder frame against it; every tensor shaped and checked on the way.

#include "model/onnx.hpp"

#include "ort.hpp"

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sorvel {

namespace {

// Moves the prediction network on by one token per call. Inputs are checked and wrapped as tensors
// first, the run and the copying of its outputs happen under the session's lock, and the copies
// are checked after the lock is gone.
class OnnxDecoder final : public Decoder {
 public:
  // The session is dereferenced at each step without a null check, so it must not be null.
  explicit OnnxDecoder(std::unique_ptr<GraphSession> session) : session_(std::move(session)) {}

  // `state` is input and output. It is written only after the last check, so an error return
  // leaves it as it was before the call. The session's lock does not cover `state`: it is read
  // before the lock is taken and written after it is released, so two threads must not share one.
  GraphResult<std::vector<float>> run_decoder_step(std::uint32_t token, DecoderState& state) const override {
    if (state.h.size() != kStateSize) {
      return std::unexpected(TranscribeError::shape(count_message("h_in", state.h.size(), kStateSize)));
    }
    if (state.c.size() != kStateSize) {
      return std::unexpected(TranscribeError::shape(count_message("c_in", state.c.size(), kStateSize)));
    }
    // The graph takes the token as int32 while ids are uint32 here, so a token above 2147483647
    // has no int32 form and an error from the conversion ends the step.
    auto token32 = fit_i32(static_cast<std::int64_t>(token));
    if (!token32) {
      return std::unexpected(token32.error());
    }
    // The tensors below borrow this memory rather than copy it, so both arrays, like `state.h` and
    // `state.c`, have to stay alive and unchanged until the run is over.
    const std::array<std::int32_t, 1> targets_value{*token32};
    const std::array<std::int32_t, 1> target_length_value{1};
    static constexpr std::array<std::int64_t, 2> targets_dims{1, 1};
    static constexpr std::array<std::int64_t, 1> length_dims{1};
    static constexpr std::array<std::int64_t, 3> state_dims{2, 1, static_cast<std::int64_t>(kDecoderWidth)};
    auto targets = make_input("targets", std::span<const std::int32_t>(targets_value), targets_dims);
    if (!targets) {
      return std::unexpected(targets.error());
    }
    auto target_length = make_input("target_length", std::span<const std::int32_t>(target_length_value), length_dims);
    if (!target_length) {
      return std::unexpected(target_length.error());
    }
    auto h_in = make_input("h_in", std::span<const float>(state.h), state_dims);
    if (!h_in) {
      return std::unexpected(h_in.error());
    }
    auto c_in = make_input("c_in", std::span<const float>(state.c), state_dims);
    if (!c_in) {
      return std::unexpected(c_in.error());
    }

    std::vector<float> decoder;
    std::vector<float> h_out;
    std::vector<float> c_out;
    {
      // Declared before `outputs`, so on every way out of the block the outputs are destroyed
      // first and the lock is released after them.
      const auto held = hold_session(*session_);
      static constexpr std::array<const char*, 4> names{"targets", "target_length", "h_in", "c_in"};
      // Names and values are matched by position, so both arrays must keep the same order.
      const std::array<const OrtValue*, 4> inputs{targets->get(), target_length->get(), h_in->get(), c_in->get()};
      auto outputs = run_locked(*session_, "decoder", names, inputs);
      if (!outputs) {
        return std::unexpected(outputs.error());
      }
      // Each output is copied into a vector of its own, because the runtime's tensors end with
      // this block. The first one that is missing or not float32 ends the step.
      for (auto [name, target] :
           {std::pair{"decoder", &decoder}, std::pair{"h_out", &h_out}, std::pair{"c_out", &c_out}}) {
        auto values = outputs->float_vector(name);
        if (!values) {
          return std::unexpected(values.error());
        }
        *target = std::move(*values);
      }
    }
    if (decoder.size() != kDecoderWidth) {
      return std::unexpected(TranscribeError::shape(count_message("decoder", decoder.size(), kDecoderWidth)));
    }
    if (h_out.size() != kStateSize) {
      return std::unexpected(TranscribeError::shape(count_message("h_out", h_out.size(), kStateSize)));
    }
    if (c_out.size() != kStateSize) {
      return std::unexpected(TranscribeError::shape(count_message("c_out", c_out.size(), kStateSize)));
    }
    // Both halves of the state change together, once all three outputs have the right size.
    state.h = std::move(h_out);
    state.c = std::move(c_out);
    return decoder;
  }

 private:
  std::unique_ptr<GraphSession> session_;
};

// Scores one encoder frame against one decoder output. It keeps no state between calls, and
// follows the decoder's order: check, wrap, run and copy under the lock, then validate the copies.
class OnnxJoint final : public Joint {
 public:
  explicit OnnxJoint(std::unique_ptr<GraphSession> session) : session_(std::move(session)) {}

  // Both spans are borrowed by the input tensors, so the caller's memory must stay unchanged until
  // this returns.
  GraphResult<JointOutput> run_joint_step(std::span<const float> encoder_frame,
                                          std::span<const float> decoder_output) const override {
    if (encoder_frame.size() != kEncoderWidth) {
      return std::unexpected(
          TranscribeError::shape(count_message("encoder_step", encoder_frame.size(), kEncoderWidth)));
    }
    if (decoder_output.size() != kDecoderWidth) {
      return std::unexpected(
          TranscribeError::shape(count_message("decoder_step", decoder_output.size(), kDecoderWidth)));
    }
    // One batch entry and one time step, with the features on the middle axis.
    static constexpr std::array<std::int64_t, 3> enc_dims{1, static_cast<std::int64_t>(kEncoderWidth), 1};
    static constexpr std::array<std::int64_t, 3> dec_dims{1, static_cast<std::int64_t>(kDecoderWidth), 1};
    auto enc = make_input("encoder_step", encoder_frame, enc_dims);
    if (!enc) {
      return std::unexpected(enc.error());
    }
    auto dec = make_input("decoder_step", decoder_output, dec_dims);
    if (!dec) {
      return std::unexpected(dec.error());
    }

    std::int64_t token_id = 0;
    float token_prob = 0.0F;
    std::int64_t duration = 0;
    std::vector<std::int64_t> ids;
    std::vector<float> logits;
    {
      // Held until the last output has been read; the size and range checks need only the copies
      // and wait until after it.
      const auto held = hold_session(*session_);
      static constexpr std::array<const char*, 2> names{"encoder_step", "decoder_step"};
      const std::array<const OrtValue*, 2> inputs{enc->get(), dec->get()};
      auto outputs = run_locked(*session_, "joint", names, inputs);
      if (!outputs) {
        return std::unexpected(outputs.error());
      }
      // Integer outputs may be int32 or int64, as both arrive here as 64 bits. A scalar is the
      // first element of its tensor, and an empty tensor is an error.
      auto id = outputs->int_scalar("token_id");
      if (!id) {
        return std::unexpected(id.error());
      }
      auto prob = outputs->float_scalar("token_prob");
      if (!prob) {
        return std::unexpected(prob.error());
      }
      auto dur = outputs->int_scalar("duration");
      if (!dur) {
        return std::unexpected(dur.error());
      }
      auto top_ids = outputs->int_vector("top_k_ids");
      if (!top_ids) {
        return std::unexpected(top_ids.error());
      }
      auto top_logits = outputs->float_vector("top_k_logits");
      if (!top_logits) {
        return std::unexpected(top_logits.error());
      }
      token_id = *id;
      token_prob = *prob;
      duration = *dur;
      ids = std::move(*top_ids);
      logits = std::move(*top_logits);
    }

    // The loop below indexes both vectors up to `kTopK`, so a shorter one must be turned away
    // here.
    if (ids.size() != kTopK) {
      return std::unexpected(TranscribeError::shape(count_message("top_k_ids", ids.size(), kTopK)));
    }
    if (logits.size() != kTopK) {
      return std::unexpected(TranscribeError::shape(count_message("top_k_logits", logits.size(), kTopK)));
    }
    // The largest id that fits the uint32 fields, 4294967295. The check comes before the cast
    // because the cast would wrap: -1 would turn into 4294967295 and look like a real id.
    constexpr std::int64_t kMaxId = std::numeric_limits<std::uint32_t>::max();
    auto out_of_range = [](std::string_view name, std::int64_t v) {
      return TranscribeError::shape(quoted(name) + " value " + std::to_string(v) + " out of range");
    };
    if (token_id < 0 || token_id > kMaxId) {
      return std::unexpected(out_of_range("token_id", token_id));
    }
    // Only the sign is checked, since the result is unsigned; zero is accepted.
    if (duration < 0) {
      return std::unexpected(out_of_range("duration", duration));
    }
    JointOutput out;
    // The k-th id belongs to the k-th logit, and the graph's order is kept. One bad id fails the
    // whole step, and the partly filled result is dropped.
    for (std::size_t i = 0; i < kTopK; ++i) {
      if (ids[i] < 0 || ids[i] > kMaxId) {
        return std::unexpected(out_of_range("top_k_ids", ids[i]));
      }
      out.top_k_ids[i] = static_cast<std::uint32_t>(ids[i]);
      out.top_k_logits[i] = logits[i];
    }
    out.token_id = static_cast<std::uint32_t>(token_id);
    out.token_prob = token_prob;
    out.duration = static_cast<std::size_t>(duration);
    return out;
  }

 private:
  std::unique_ptr<GraphSession> session_;
};

}  // namespace

// Takes over the session, which lives as long as the returned object.
std::unique_ptr<Decoder> make_onnx_decoder(std::unique_ptr<GraphSession> session) {
  return std::make_unique<OnnxDecoder>(std::move(session));
}

std::unique_ptr<Joint> make_onnx_joint(std::unique_ptr<GraphSession> session) {
  return std::make_unique<OnnxJoint>(std::move(session));
}

}  // namespace sorvel
