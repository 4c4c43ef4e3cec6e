#include "sorvel/decode.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace sorvel {

namespace {

struct Prediction {
    std::uint32_t token;
    float prob;
    std::int64_t duration;  // the duration value, not the bin index
};

float clamp_prob(float p) { return std::isfinite(p) ? std::clamp(p, 0.0F, 1.0F) : 0.0F; }

/// One joint evaluation with its checks; `fix` applies the language filter (main walk only).
class Evaluator {
public:
    Evaluator(const DecodeInput& input, const Joint& joint, const Vocabulary& vocab, const EngineConfig& config)
        : input_(input), joint_(joint), vocab_(vocab), config_(config) {}

    std::expected<Prediction, TranscribeError> operator()(std::int64_t f, std::span<const float> prediction,
                                                          bool fix) const {
        const auto whole_frames = static_cast<std::int64_t>(input_.frames.size() / kEncoderWidth);
        if (f < 0 || f >= whole_frames) {
            return std::unexpected(TranscribeError::shape("encoder frame " + std::to_string(f) + " out of range"));
        }
        auto out = joint_.run_joint_step(
            input_.frames.subspan(static_cast<std::size_t>(f) * kEncoderWidth, kEncoderWidth), prediction);
        if (!out) {
            return std::unexpected(out.error());
        }
        std::uint32_t token = out->token_id;
        float prob = clamp_prob(out->token_prob);
        if (fix) {
            fix_token(token, prob, out->top_k_ids, out->top_k_logits, input_.language, vocab_, config_.blank_id,
                      config_.repick_threshold);
        }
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

std::expected<std::vector<TokenRecord>, TranscribeError> tdt_greedy_decode(const DecodeInput& input,
                                                                           const Decoder& decoder, const Joint& joint,
                                                                           const Vocabulary& vocab,
                                                                           const EngineConfig& config) {
    const std::int64_t T = input.decode_frames;
    std::vector<TokenRecord> tokens;
    if (input.frame_count < 2 || T < 1) {
        return tokens;
    }
    const std::uint32_t blank = config.blank_id;
    const Evaluator eval(input, joint, vocab, config);

    DecoderState state;
    auto prediction = decoder.run_decoder_step(blank, state);
    if (!prediction) {
        return std::unexpected(prediction.error());
    }

    std::int64_t t = 0;
    std::size_t emitted = 0;
    std::optional<std::int64_t> last_emission;
    while (t < T) {
        std::int64_t f = t;
        auto p = eval(f, *prediction, true);
        if (!p) {
            return std::unexpected(p.error());
        }
        std::int64_t skip = 0;
        if (p->duration == 0 && p->token != blank && last_emission == f) {
            skip = 1;
        } else {
            skip = (p->duration == 0 && p->token == blank) ? 1 : p->duration;
        }
        std::int64_t pos = t + skip;
        // Blank runs are skipped here without re-entering the outer walk; the prediction output stays.
        while (p->token == blank && pos < T) {
            f = pos;
            p = eval(f, *prediction, true);
            if (!p) {
                return std::unexpected(p.error());
            }
            skip = p->duration != 0 ? p->duration : (p->token == blank ? 1 : 0);
            pos += skip;
        }
        if (p->token != blank && pos < T) {
            if (emitted + 1 > config.max_emissions) {
                t = pos;
                break;
            }
            ++emitted;
            tokens.push_back({p->token, global_frame(input.first_frame, f), static_cast<std::int32_t>(skip), p->prob});
            prediction = decoder.run_decoder_step(p->token, state);
            if (!prediction) {
                return std::unexpected(prediction.error());
            }
            last_emission = f;
        }
        // A non-blank whose skip carries the walk to T or beyond is dropped.
        t = pos;
    }

    if (input.is_last) {
        const auto last_frame = static_cast<std::int64_t>(input.frame_count) - 1;
        std::int64_t p = t;
        std::size_t blanks = 0;
        for (std::size_t step = 0; step < config.tail_max_steps && blanks < config.tail_blank_patience; ++step) {
            std::int64_t probe = 0;
            switch (step % 3) {
                case 0: probe = std::min(last_frame, p); break;
                case 1: probe = std::min(last_frame, T - 1); break;
                default: probe = std::min(last_frame, std::max<std::int64_t>(T - 2, 0)); break;
            }
            auto pred = eval(probe, *prediction, false);
            if (!pred) {
                return std::unexpected(pred.error());
            }
            if (pred->token == blank) {
                ++blanks;
            } else {
                tokens.push_back({pred->token, global_frame(input.first_frame, std::min(p, T - 1)),
                                  static_cast<std::int32_t>(pred->duration), pred->prob});
                prediction = decoder.run_decoder_step(pred->token, state);
                if (!prediction) {
                    return std::unexpected(prediction.error());
                }
                blanks = 0;
            }
            p = std::min(p + std::max<std::int64_t>(pred->duration, 1), T);
        }
    }
    return tokens;
}

}  // namespace sorvel
