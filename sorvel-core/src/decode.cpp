/*
 * Turns one window's encoder frames into timed tokens by a greedy walk. The joint network is asked
 * about one frame together with the current decoder output, and its answer gives a token and the
 * number of frames to move on. A blank only moves the position, while a recorded token is also fed
 * to the decoder, whose output then serves the following frames. Position, decoder state and
 * prediction are kept in the walk object, so a walk can stop and be resumed, and the tail pass of
 * a last window continues from the same state.
 */
#include "decode.hpp"

#include "script_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sorvel {

namespace {

struct Prediction {
  std::uint32_t token;
  float prob;
  std::int64_t duration;  // the duration value, not the bin index
};

// std::clamp would hand a NaN back unchanged, so non-finite values become 0 first, +infinity
// included.
float clamp_prob(float p) { return std::isfinite(p) ? std::clamp(p, 0.0F, 1.0F) : 0.0F; }

/// One joint evaluation with its checks; `fix` applies the language filter (main walk only).
class Evaluator {
 public:
  Evaluator(const DecodeInput& input, const Joint& joint, const Vocabulary& vocab, const EngineConfig& config)
      : input_(input), joint_(joint), vocab_(vocab), config_(config) {}

  // The bound is the number of whole frames held in the float span, not frame_count, so it guards
  // the subspan read below and nothing more.
  std::expected<Prediction, TranscribeError> operator()(std::int64_t f, std::span<const float> prediction,
                                                        bool fix) const {
    const auto whole_frames = static_cast<std::int64_t>(input_.frames.size() / kEncoderWidth);
    if (f < 0 || f >= whole_frames) {
      return std::unexpected(TranscribeError::shape("encoder frame " + std::to_string(f) + " out of range"));
    }
    auto out = joint_.run_joint_step(input_.frames.subspan(static_cast<std::size_t>(f) * kEncoderWidth, kEncoderWidth),
                                     prediction);
    if (!out) {
      return std::unexpected(out.error());
    }
    std::uint32_t token = out->token_id;
    float prob = clamp_prob(out->token_prob);
    // The filter may swap the token and its probability, but the duration below still comes from
    // the joint's own choice.
    if (fix) {
      fix_token(token, prob, out->top_k_ids, out->top_k_logits, input_.language, vocab_, config_.blank_id,
                config_.repick_threshold);
    }
    // The joint returns a bin index. With durations {0, 1, 2, 4}, bin 3 means 4 frames and bin 4
    // is an error.
    if (out->duration >= config_.durations.size()) {
      return std::unexpected(
          TranscribeError::inference("Duration bin index out of range: " + std::to_string(out->duration)));
    }
    return Prediction{token, prob, static_cast<std::int64_t>(config_.durations[out->duration])};
  }

 private:
  const DecodeInput& input_;
  const Joint& joint_;
  const Vocabulary& vocab_;
  const EngineConfig& config_;
};

std::int32_t global_frame(std::int32_t first, std::int64_t f) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(first) + f);
}

}  // namespace

GreedyWalk::GreedyWalk(const DecodeInput& input, const Decoder& decoder, const Joint& joint, const Vocabulary& vocab,
                       const EngineConfig& config)
    : input_(input), decoder_(decoder), joint_(joint), vocab_(vocab), config_(config) {}

// With first_frame 500 and t_ 12 the result is 512: tokens on global frames up to 511 can no
// longer change.
std::int64_t GreedyWalk::settled_before() const {
  if (finished_) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(input_.first_frame) + t_;
}

// The error is copied into error_ before it is moved out, because later advance calls return that
// stored copy.
std::expected<void, TranscribeError> GreedyWalk::fail(TranscribeError error) {
  tokens_.clear();
  error_ = error;
  return std::unexpected(std::move(error));
}

std::expected<void, TranscribeError> GreedyWalk::advance(std::int64_t stop) {
  if (error_) {
    return std::unexpected(*error_);
  }
  if (finished_) {
    return {};
  }
  const std::int64_t T = input_.decode_frames;
  // Such a window ends with no tokens and without the tail pass, even when it is the last one.
  if (input_.frame_count < 2 || T < 1) {
    finished_ = true;
    return {};
  }
  const std::uint32_t blank = config_.blank_id;
  const Evaluator eval(input_, joint_, vocab_, config_);
  // The decoder is primed with the blank token once, and only when a frame will really be
  // evaluated. A stop at or before the position therefore costs no model call.
  if (!started_ && t_ < stop) {
    started_ = true;
    auto prediction = decoder_.run_decoder_step(blank, state_);
    if (!prediction) {
      return fail(prediction.error());
    }
    prediction_ = std::move(*prediction);
  }

  while (t_ < T) {
    if (t_ >= stop) {
      return {};  // every step from here on evaluates a frame at or after the stop
    }
    std::int64_t f = t_;
    auto p = eval(f, prediction_, true);
    if (!p) {
      return fail(p.error());
    }
    std::int64_t skip = 0;
    // A zero duration lets a second token come from the same frame, but a further zero there must
    // step on or the walk could stay forever. At frame 7, a first token with duration 0 keeps t_
    // at 7; a second one with duration 0 gets skip 1 and moves it to 8.
    if (p->duration == 0 && p->token != blank && last_emission_ == f) {
      skip = 1;
    } else {
      skip = (p->duration == 0 && p->token == blank) ? 1 : p->duration;
    }
    std::int64_t pos = t_ + skip;
    // Blank runs are skipped here without re-entering the outer walk; the prediction output stays. A run that
    // reaches the stop goes on from the outer walk later, whose first step there is the one this loop takes:
    // past the last emission a frame's skip is the same in both.
    while (p->token == blank && pos < T && pos < stop) {
      // f follows the evaluated frame, so a token found after a run of blanks is recorded where it
      // was seen, not where the run began.
      f = pos;
      p = eval(f, prediction_, true);
      if (!p) {
        return fail(p.error());
      }
      skip = p->duration != 0 ? p->duration : (p->token == blank ? 1 : 0);
      pos += skip;
    }
    // With T = 10, a token at frame 8 with duration 2 gives pos 10 and is not recorded; with
    // duration 1 it is.
    if (p->token != blank && pos < T) {
      if (emitted_ + 1 > config_.max_emissions) {
        t_ = pos;
        break;  // where the whole walk ends too; its tail pass follows
      }
      ++emitted_;
      tokens_.push_back({p->token, global_frame(input_.first_frame, f), static_cast<std::int32_t>(skip), p->prob});
      // The decoder runs only for recorded tokens. Its state and output must advance together with
      // tokens_, since the next joint step depends on both.
      auto prediction = decoder_.run_decoder_step(p->token, state_);
      if (!prediction) {
        return fail(prediction.error());
      }
      prediction_ = std::move(*prediction);
      last_emission_ = f;
    }
    // A non-blank whose skip carries the walk to T or beyond is dropped.
    t_ = pos;
  }
  if (input_.is_last) {
    if (auto tail = tail_pass(); !tail) {
      return tail;
    }
  }
  finished_ = true;
  return {};
}

// Probes the last frames again, without the language filter, until enough blanks come in a row or
// the step limit is reached. Its tokens do not count towards max_emissions.
std::expected<void, TranscribeError> GreedyWalk::tail_pass() {
  const std::uint32_t blank = config_.blank_id;
  const Evaluator eval(input_, joint_, vocab_, config_);
  const std::int64_t T = input_.decode_frames;
  const auto last_frame = static_cast<std::int64_t>(input_.frame_count) - 1;
  std::int64_t p = t_;
  std::size_t blanks = 0;
  for (std::size_t step = 0; step < config_.tail_max_steps && blanks < config_.tail_blank_patience; ++step) {
    std::int64_t probe = 0;
    // The probes take turns between the running position, the last decoded frame and the one
    // before it. With T = 10, 10 frames present and p = 10, they are frames 9, 9 and 8.
    switch (step % 3) {
      case 0: probe = std::min(last_frame, p); break;
      case 1: probe = std::min(last_frame, T - 1); break;
      default: probe = std::min(last_frame, std::max<std::int64_t>(T - 2, 0)); break;
    }
    auto pred = eval(probe, prediction_, false);
    if (!pred) {
      return fail(pred.error());
    }
    if (pred->token == blank) {
      ++blanks;
    } else {
      // The recorded frame follows p, not the probed frame. As p never decreases, frame order
      // holds even when a probe goes back.
      tokens_.push_back({pred->token, global_frame(input_.first_frame, std::min(p, T - 1)),
                         static_cast<std::int32_t>(pred->duration), pred->prob});
      auto prediction = decoder_.run_decoder_step(pred->token, state_);
      if (!prediction) {
        return fail(prediction.error());
      }
      prediction_ = std::move(*prediction);
      blanks = 0;
    }
    // A step of at least 1 moves p on after a zero duration, and T caps it.
    p = std::min(p + std::max<std::int64_t>(pred->duration, 1), T);
  }
  return {};
}

std::expected<std::vector<TokenRecord>, TranscribeError> tdt_greedy_decode(const DecodeInput& input,
                                                                           const Decoder& decoder, const Joint& joint,
                                                                           const Vocabulary& vocab,
                                                                           const EngineConfig& config) {
  GreedyWalk walk(input, decoder, joint, vocab, config);
  if (auto walked = walk.advance(); !walked) {
    return std::unexpected(walked.error());
  }
  return walk.take_tokens();
}

}  // namespace sorvel
