#include "sorvel/window.hpp"

#include "sorvel/decode.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

namespace sorvel {

namespace {

using Clock = std::chrono::steady_clock;

void add_time(StageTimes* times, std::atomic<std::int64_t> StageTimes::*field, Clock::time_point since) {
    if (times != nullptr) {
        times->add(times->*field, Clock::now() - since);
    }
}

}  // namespace

WindowDecoder::WindowDecoder(EngineConfig config, std::shared_ptr<const Encoder> encoder,
                             std::shared_ptr<const Decoder> decoder, std::shared_ptr<const Joint> joint,
                             std::shared_ptr<const Vocabulary> vocabulary)
    : config_(std::move(config)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      joint_(std::move(joint)),
      vocabulary_(std::move(vocabulary)) {}

std::expected<PreparedWindow, TranscribeError> prepare_window_samples(const WindowInput& input,
                                                                      std::optional<std::size_t> fixed_window) {
    std::size_t n = input.left_pad + input.samples.size();
    if (input.pad_to_hop) {
        const std::size_t hops = (n + kFrameSamples - 1) / kFrameSamples;
        if (n < hops * kFrameSamples && hops <= 375) {
            n = hops * kFrameSamples;
        }
    }
    if (n > kWindowLimitSamples) {
        return std::unexpected(TranscribeError::shape("window of " + std::to_string(n) + " samples exceeds " +
                                                      std::to_string(kWindowLimitSamples)));
    }
    PreparedWindow out;
    out.valid_samples = n;
    // One allocation at the final length; the zeros of the lead-in and of every padding come with it.
    out.buffer.assign(std::max(n, fixed_window.value_or(0)), 0.0F);
    std::ranges::copy(input.samples, out.buffer.begin() + static_cast<std::ptrdiff_t>(input.left_pad));
    return out;
}

std::expected<std::vector<TokenRecord>, TranscribeError> WindowDecoder::decode_window(
    const WindowInput& input, std::optional<EngineLanguage> language, StageTimes* times) const {
    if (input.samples.empty() && input.left_pad == 0) {
        return std::vector<TokenRecord>{};
    }
    const auto encode_start = Clock::now();
    auto prepared = prepare_window_samples(input, encoder_->fixed_window_samples());
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    auto encoded = encoder_->run_preprocess_encode(prepared->buffer, prepared->valid_samples);
    // The padded input is not needed any more; free it before the decoding loop.
    prepared->buffer = {};
    add_time(times, &StageTimes::encode_ns, encode_start);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    if (encoded->valid_frames == 0) {
        return std::vector<TokenRecord>{};
    }
    const std::size_t whole = encoded->frame_count();
    const std::size_t frame_count = std::min(whole, encoded->valid_frames);
    const std::size_t sample_frames = (prepared->valid_samples + kFrameSamples - 1) / kFrameSamples;
    DecodeInput decode_input{encoded->frames,
                             frame_count,
                             static_cast<std::int32_t>(std::min(frame_count, sample_frames)),
                             input.first_frame,
                             language,
                             input.is_last};
    const auto loop_start = Clock::now();
    auto tokens = tdt_greedy_decode(decode_input, *decoder_, *joint_, *vocabulary_, config_);
    add_time(times, &StageTimes::decode_loop_ns, loop_start);
    if (!tokens) {
        return std::unexpected(tokens.error());
    }
    if (input.left_pad > 0) {
        return drop_lead_in_tokens(std::move(*tokens));
    }
    return std::move(*tokens);
}

std::vector<TokenRecord> drop_lead_in_tokens(std::vector<TokenRecord> tokens) {
    std::erase_if(tokens, [](const TokenRecord& t) {
        return static_cast<std::int64_t>(t.frame) + static_cast<std::int64_t>(t.duration) <= 0;
    });
    return tokens;
}

std::expected<std::vector<TokenRecord>, TranscribeError> transcribe_single_window(
    const WindowDecoder& decoder, std::span<const float> samples, std::optional<EngineLanguage> language,
    StageTimes* times) {
    const std::size_t left = seconds_to_samples(decoder.config().left_context_s);
    const WindowInput input{samples, left, -static_cast<std::int32_t>(left / kFrameSamples), true, true};
    std::optional<std::expected<std::vector<TokenRecord>, TranscribeError>> result;
    std::exception_ptr failure;
    try {
        std::thread worker([&] {
            try {
                auto tokens = decoder.decode_window(input, language, times);
                if (tokens) {
                    tokens = drop_lead_in_tokens(std::move(*tokens));
                }
                result.emplace(std::move(tokens));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        return std::unexpected(TranscribeError::inference(std::string("spawn single-window thread: ") + e.what()));
    }
    if (failure || !result) {
        return std::unexpected(
            TranscribeError::inference("single-window thread panicked: " + panic_message(failure)));
    }
    return std::move(*result);
}

}  // namespace sorvel
