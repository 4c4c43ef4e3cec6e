#pragma once
// Decoding of one window of audio, and the single-window path of short recordings.

#include "sorvel/config.hpp"
#include "decode.hpp"
#include "sorvel/language.hpp"
#include "model/graphs.hpp"
#include "sorvel/vocab.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sorvel {

/// Where the time of a transcription went, summed over all threads of the call. Optional; filled only when the
/// caller hands one in (benchmarks).
struct StageTimes {
  std::atomic<std::int64_t> encode_ns{0};       // window preparation + preprocessor + encoder
  std::atomic<std::int64_t> decode_loop_ns{0};  // greedy decoding (decoder and joint steps)
  std::atomic<std::int64_t> planning_ns{0};
  std::atomic<std::int64_t> merging_ns{0};
  std::atomic<std::int64_t> seam_repair_ns{0};  // including the windows it decodes again

  void add(std::atomic<std::int64_t>& field, std::chrono::steady_clock::duration d) {
    field.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
  }
};

struct WindowInput {
  std::span<const float> samples;
  std::size_t left_pad = 0;
  std::int32_t first_frame = 0;
  bool is_last = false;
  /// Pad the audio with zeros to a whole number of hops.
  bool pad_to_hop = false;
};

/// One window run through the encoder once and walked only as far as its reader needs: seam repair reads a repair
/// window's tokens up to the end of one gap, and may read the same window again further on for a later gap. The
/// tokens before `settled_before()` are those the whole walk gives (see `GreedyWalk`). It reads the model parts of
/// the decoder that made it, which must outlive it; it is not movable, since its walk reads the frames it holds.
class WindowWalk {
 public:
  WindowWalk(const WindowWalk&) = delete;
  WindowWalk& operator=(const WindowWalk&) = delete;

  /// Walks on until every token before global frame `frame` is final: the whole walk, the tail pass of a last
  /// window included, when `frame` lies at or past the window's end.
  std::expected<void, TranscribeError> walk_to(std::int64_t frame, StageTimes* times = nullptr);
  /// Tokens with a global frame below this are final.
  std::int64_t settled_before() const;
  /// Whether the walk can still go on: it has not finished and its frames are still held.
  bool can_go_on() const;
  /// Frees the encoder frames of an unfinished walk; the tokens settled so far stay readable.
  void drop_frames();
  const std::vector<TokenRecord>& tokens() const;

 private:
  friend class WindowDecoder;
  WindowWalk() = default;

  EncoderOutput encoded_;
  std::int32_t first_frame_ = 0;
  /// None when the window gave no frames at all (no tokens).
  std::optional<GreedyWalk> walk_;
  bool frames_dropped_ = false;
};

/// The shared, read-only decoding context of one engine: configuration, model parts and vocabulary.
class WindowDecoder {
 public:
  WindowDecoder(EngineConfig config, std::shared_ptr<const Encoder> encoder, std::shared_ptr<const Decoder> decoder,
                std::shared_ptr<const Joint> joint, std::shared_ptr<const Vocabulary> vocabulary);

  /// The window's tokens with global frames.
  std::expected<std::vector<TokenRecord>, TranscribeError> decode_window(const WindowInput& input,
                                                                         std::optional<EngineLanguage> language,
                                                                         StageTimes* times = nullptr) const;

  /// Runs the window through the encoder and returns its walk, not yet begun. `decode_window` is this walked to
  /// the end, with the tokens that end inside a lead-in dropped.
  std::expected<std::unique_ptr<WindowWalk>, TranscribeError> encode_window(const WindowInput& input,
                                                                            std::optional<EngineLanguage> language,
                                                                            StageTimes* times = nullptr) const;

  const EngineConfig& config() const { return config_; }
  const Vocabulary& vocabulary() const { return *vocabulary_; }
  const Encoder& encoder() const { return *encoder_; }

 private:
  EngineConfig config_;
  std::shared_ptr<const Encoder> encoder_;
  std::shared_ptr<const Decoder> decoder_;
  std::shared_ptr<const Joint> joint_;
  std::shared_ptr<const Vocabulary> vocabulary_;
};

/// The encoder input of one window: `left_pad` zeros, the samples, hop padding, then zeros up to the encoder's
/// fixed window length if it has one.
struct PreparedWindow {
  std::vector<float> buffer;
  std::size_t valid_samples = 0;
};
std::expected<PreparedWindow, TranscribeError> prepare_window_samples(const WindowInput& input,
                                                                      std::optional<std::size_t> fixed_window);

/// Keeps the tokens that end after frame 0 (the ones ending inside the silent lead-in go).
std::vector<TokenRecord> drop_lead_in_tokens(std::vector<TokenRecord> tokens);

/// The whole recording as one window with the silent lead-in, decoded on a thread of its own.
std::expected<std::vector<TokenRecord>, TranscribeError> transcribe_single_window(
    const WindowDecoder& decoder, std::span<const float> samples, std::optional<EngineLanguage> language,
    StageTimes* times = nullptr);

}  // namespace sorvel
