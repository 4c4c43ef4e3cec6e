#pragma once
// Greedy token-and-duration decoding of one window's encoder frames.

#include "sorvel/config.hpp"
#include "sorvel/language.hpp"
#include "model/graphs.hpp"
#include "sorvel/vocab.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

struct DecodeInput {
  /// Frame-major encoder output, 1024 floats per frame.
  std::span<const float> frames;
  /// Frames present: min(whole frames in `frames`, the encoder's valid length).
  std::size_t frame_count = 0;
  /// Frames the main walk covers (also bounded by the window's sample count in hops).
  std::int32_t decode_frames = 0;
  /// Global index of the window's frame 0.
  std::int32_t first_frame = 0;
  std::optional<EngineLanguage> language;
  /// The window ends the recording: probe the final frames once more after the main walk.
  bool is_last = false;
};

/// The greedy walk over one window's frames, able to stop at a frame and go on from there later. Its tokens come
/// in frame order, and the walk only ever moves forward: every later joint step of the main walk evaluates a frame
/// at or after its position, and the tail pass of a last window, which runs only once the main walk has ended as
/// a whole walk ends it (at the window's end or at the emission limit), records its tokens at or after that
/// position too. So the tokens before the position are already those of the whole walk, and stopping and going
/// on again gives exactly the tokens of one uninterrupted walk. The input's frames and the model parts and
/// vocabulary must outlive the walk; the settings are its own copy.
class GreedyWalk {
 public:
  GreedyWalk(const DecodeInput& input, const Decoder& decoder, const Joint& joint, const Vocabulary& vocab,
             const EngineConfig& config);

  /// Walks on until the walk's position reaches window frame `stop` (no joint step evaluates a frame at or after
  /// it) or the walk ends, the tail pass included. After a failure the walk is spent: its tokens are dropped and
  /// every later call returns the same error.
  std::expected<void, TranscribeError> advance(std::int64_t stop = std::numeric_limits<std::int64_t>::max());

  bool finished() const { return finished_; }
  /// Tokens whose global frame lies below this are final: the walk's position while it can go on, beyond every
  /// frame once it has finished.
  std::int64_t settled_before() const;
  const std::vector<TokenRecord>& tokens() const { return tokens_; }
  std::vector<TokenRecord> take_tokens() { return std::move(tokens_); }

 private:
  std::expected<void, TranscribeError> fail(TranscribeError error);
  std::expected<void, TranscribeError> tail_pass();

  DecodeInput input_;
  const Decoder& decoder_;
  const Joint& joint_;
  const Vocabulary& vocab_;
  EngineConfig config_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<TranscribeError> error_;
  DecoderState state_;
  std::vector<float> prediction_;
  std::int64_t t_ = 0;
  std::size_t emitted_ = 0;
  std::optional<std::int64_t> last_emission_;
  std::vector<TokenRecord> tokens_;
};

/// The window's tokens in emission order, or the first error (tokens found so far are dropped).
std::expected<std::vector<TokenRecord>, TranscribeError> tdt_greedy_decode(const DecodeInput& input,
                                                                           const Decoder& decoder, const Joint& joint,
                                                                           const Vocabulary& vocab,
                                                                           const EngineConfig& config);

}  // namespace sorvel
