/*
 * Takes one window of audio through padding, the encoder and the greedy decoding loop.
 * encode_window pads and encodes, then returns a walk that owns the encoder frames; walk_to moves
 * that walk forward in global frames, and decode_window runs both steps to the end. The frames are
 * freed when the walk finishes or when drop_frames gives them up, after which only the tokens
 * found so far can be read. A window that yields no frames has no inner walk and counts as settled
 * everywhere. Short recordings take the same path on a thread of their own.
 */
#include "window.hpp"

#include "decode.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

namespace sorvel {

namespace {

using Clock = std::chrono::steady_clock;

// The counter is chosen by member pointer, so callers can pass a null `times` without testing it
// or forming a reference through it.
void add_time(StageTimes* times, std::atomic<std::int64_t> StageTimes::*field, Clock::time_point since) {
  if (times != nullptr) {
    times->add(times->*field, Clock::now() - since);
  }
}

}  // namespace

// encode_window dereferences all four pointers without a test, so none of them may be null.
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
    // Rounds up to whole hops: one sample more than three hops needs four. A length that would
    // need more than 375 hops is left unpadded.
    const std::size_t hops = (n + kFrameSamples - 1) / kFrameSamples;
    if (n < hops * kFrameSamples && hops <= 375) {
      n = hops * kFrameSamples;
    }
  }
  // The limit applies to the length with lead-in and hop padding, but not to the zeros that fill a
  // fixed encoder window.
  if (n > kWindowLimitSamples) {
    return std::unexpected(TranscribeError::shape("window of " + std::to_string(n) + " samples exceeds " +
                                                  std::to_string(kWindowLimitSamples)));
  }
  PreparedWindow out;
  // Counts the lead-in and the hop padding but not the fixed-window fill, so the buffer may be
  // longer than this.
  out.valid_samples = n;
  // One allocation at the final length; the zeros of the lead-in and of every padding come with it.
  out.buffer.assign(std::max(n, fixed_window.value_or(0)), 0.0F);
  std::ranges::copy(input.samples, out.buffer.begin() + static_cast<std::ptrdiff_t>(input.left_pad));
  return out;
}

std::expected<std::unique_ptr<WindowWalk>, TranscribeError> WindowDecoder::encode_window(
    const WindowInput& input, std::optional<EngineLanguage> language, StageTimes* times) const {
  // The constructor is private and open to this class as a friend; std::make_unique could not call
  // it.
  std::unique_ptr<WindowWalk> walk(new WindowWalk());
  // A lead-in without samples still goes through the encoder; only a window with neither is
  // skipped.
  if (input.samples.empty() && input.left_pad == 0) {
    return walk;
  }
  const auto encode_start = Clock::now();
  auto prepared = prepare_window_samples(input, encoder_->fixed_window_samples());
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  auto encoded = encoder_->run_preprocess_encode(prepared->buffer, prepared->valid_samples);
  // The padded input is not needed any more; free it before the decoding loop.
  prepared->buffer = {};
  // Added before the error test, so the time of a failed encoder run is counted too.
  add_time(times, &StageTimes::encode_ns, encode_start);
  if (!encoded) {
    return std::unexpected(encoded.error());
  }
  if (encoded->valid_frames == 0) {
    return walk;
  }
  // The frames must be in their final place before the inner walk is created below, because that
  // walk reads them from here.
  walk->encoded_ = std::move(*encoded);
  const std::size_t whole = walk->encoded_.frame_count();
  const std::size_t frame_count = std::min(whole, walk->encoded_.valid_frames);
  const std::size_t sample_frames = (prepared->valid_samples + kFrameSamples - 1) / kFrameSamples;
  // The third value is the smaller of the encoder's frame count and the number of frames the valid
  // samples span, rounded up.
  const DecodeInput decode_input{
      walk->encoded_.frames, frame_count, static_cast<std::int32_t>(std::min(frame_count, sample_frames)),
      input.first_frame,     language,    input.is_last};
  walk->first_frame_ = input.first_frame;
  walk->walk_.emplace(decode_input, *decoder_, *joint_, *vocabulary_, config_);
  return walk;
}

std::expected<void, TranscribeError> WindowWalk::walk_to(std::int64_t frame, StageTimes* times) {
  // A frame that is already settled needs no work, so this succeeds even after drop_frames. Only a
  // request beyond the settled part can fail for want of frames.
  if (!walk_ || frame <= walk_->settled_before()) {
    return {};
  }
  if (!can_go_on()) {
    return std::unexpected(TranscribeError::inference("window walk: its frames were already released"));
  }
  // The walk counts frames from the window's first one; a frame beyond every window stays beyond it.
  constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
  // With a negative first frame the subtraction adds, so the largest frame value would overflow
  // and is kept at the maximum instead. For a first frame of -38, global frame 12 becomes 50. The
  // sign is tested first because kEnd plus a positive first frame would itself overflow.
  const std::int64_t stop = first_frame_ < 0 && frame > kEnd + first_frame_ ? kEnd : frame - first_frame_;
  const auto loop_start = Clock::now();
  auto walked = walk_->advance(stop);
  add_time(times, &StageTimes::decode_loop_ns, loop_start);
  if (walked && walk_->finished()) {
    encoded_ = {};  // a finished walk reads no frame any more
  }
  return walked;
}

std::int64_t WindowWalk::settled_before() const {
  // Without a walk there is nothing left to decode, so every frame counts as settled.
  return walk_ ? walk_->settled_before() : std::numeric_limits<std::int64_t>::max();
}

bool WindowWalk::can_go_on() const { return walk_ && !walk_->finished() && !frames_dropped_; }

void WindowWalk::drop_frames() {
  // A finished walk is left alone. The flag makes can_go_on() false, which keeps walk_to from
  // advancing over freed frames.
  if (can_go_on()) {
    encoded_ = {};
    frames_dropped_ = true;
  }
}

const std::vector<TokenRecord>& WindowWalk::tokens() const {
  // Gives the returned reference something to refer to, for the life of the program, when there is
  // no walk.
  static const std::vector<TokenRecord> kNone;
  return walk_ ? walk_->tokens() : kNone;
}

std::expected<std::vector<TokenRecord>, TranscribeError> WindowDecoder::decode_window(
    const WindowInput& input, std::optional<EngineLanguage> language, StageTimes* times) const {
  auto walk = encode_window(input, language, times);
  if (!walk) {
    return std::unexpected(walk.error());
  }
  if (auto walked = (*walk)->walk_to(std::numeric_limits<std::int64_t>::max(), times); !walked) {
    return std::unexpected(walked.error());
  }
  if (!(*walk)->walk_) {
    return std::vector<TokenRecord>{};
  }
  std::vector<TokenRecord> tokens = (*walk)->walk_->take_tokens();
  if (input.left_pad > 0) {
    return drop_lead_in_tokens(std::move(tokens));
  }
  return tokens;
}

// A token at frame -3 with duration 3 ends at 0 and goes, while one with duration 4 ends at 1 and
// stays. A token at frame 0 without a duration goes as well.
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
  // The first frame is negative by the number of whole frames in the lead-in, which puts frame 0
  // at the start of the recording when the lead-in is a whole number of frames.
  const WindowInput input{samples, left, -static_cast<std::int32_t>(left / kFrameSamples), true, true};
  std::optional<std::expected<std::vector<TokenRecord>, TranscribeError>> result;
  std::exception_ptr failure;
  try {
    std::thread worker([&] {
      // An exception that left the thread function would end the program, so it is stored and read
      // after the join.
      try {
        auto tokens = decoder.decode_window(input, language, times);
        // decode_window filters only when there is a lead-in. With a left context of zero this is
        // the only place where tokens ending at or before frame 0 are removed.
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
    return std::unexpected(TranscribeError::inference("single-window thread panicked: " + panic_message(failure)));
  }
  return std::move(*result);
}

}  // namespace sorvel
