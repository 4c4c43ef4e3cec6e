// One recording from an input device: `start_capture` opens and starts a stream, a reader drains the capture
// ring into memory, and `Recorder::stop` ends it all and hands back the samples as a `CapturedClip`.
#pragma once

#include "platform/capture.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::audio {

// The word that names the capture layer in error texts and on standard error.
inline constexpr std::string_view kCaptureLayerWord = "portaudio";

// The longest dictation the recogniser takes is 600 s (9,600,000 samples at 16 kHz). A recording collects little
// more than that and stops growing, however long the key is held; the dictation then fails as too long.
inline constexpr uint32_t kMaxRecordingSeconds = 600;

// What the recording's analysis worker computed while the samples arrived. `samples_16k` is exactly what
// `resample_to_16k_mono` gives for the whole clip; `chunk_scores` holds the scorer's result for each consecutive
// chunk of them in order (the last chunk may be shorter), and is absent when there was no scorer or it failed.
struct ClipAnalysis {
  std::vector<int16_t> samples_16k;
  std::optional<std::vector<float>> chunk_scores;
};

// Scores one chunk of 16 kHz samples; called in recording order on one thread, so it may carry state.
using ChunkScorer = std::function<std::expected<float, std::string>(std::span<const int16_t>)>;

struct AnalysisOptions {
  ChunkScorer score;  // empty: resample only
  size_t chunk_samples = 512;
};

// A finished recording: samples interleaved by channel, nominally -1.0 to 1.0 and not clamped.
struct CapturedClip {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Present when the recording was analysed while it was made and the analysis is complete.
  std::shared_ptr<const ClipAnalysis> analysis;
};

class RecorderError {
 public:
  enum class Kind { NoDevice, Config, Stream, UnsupportedFormat };

  static RecorderError no_device() { return RecorderError(Kind::NoDevice, {}, {}); }
  static RecorderError config(std::string text) { return RecorderError(Kind::Config, std::move(text), {}); }
  static RecorderError stream(std::string text) { return RecorderError(Kind::Stream, std::move(text), {}); }
  static RecorderError unsupported_format(platform::SampleFormat f) {
    return RecorderError(Kind::UnsupportedFormat, {}, f);
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  platform::SampleFormat format() const { return format_; }
  // "no input device found", "portaudio config: …", "portaudio stream: …", "unsupported sample format: I24".
  std::string display() const;

  friend bool operator==(const RecorderError&, const RecorderError&) = default;

 private:
  RecorderError(Kind k, std::string t, platform::SampleFormat f) : kind_(k), text_(std::move(t)), format_(f) {}
  Kind kind_;
  std::string text_;
  platform::SampleFormat format_;
};

// The latest buffer's level, 0.0 to 1.0: written by the capture thread, read by anyone holding a share. A share
// outlives the recorder and keeps the last value.
class LevelCell {
 public:
  void store(float level) { bits_.store(std::bit_cast<uint32_t>(level), std::memory_order_relaxed); }
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint32_t> bits_{0};
};

class Recorder {
 public:
  struct State;
  explicit Recorder(std::unique_ptr<State> state);
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  // A recorder dropped without `stop` still releases its stream and ends its reader.
  ~Recorder();

  uint32_t sample_rate() const;
  uint16_t channels() const;
  std::shared_ptr<const LevelCell> level() const;

  // Releases the stream (no callback runs after that), tells the reader to stop and waits for its last drain,
  // so every sample delivered before the release is in the clip.
  boost::asio::awaitable<std::expected<CapturedClip, RecorderError>> stop() &&;
  // The same for callers outside the asynchronous runtime; blocks the calling thread.
  std::expected<CapturedClip, RecorderError> stop_blocking() &&;

 private:
  std::unique_ptr<State> state_;
};

// Opens the input device named `device_name` exactly (no fallback to the default when none has that name), or
// the default input device, and starts capturing. The reader runs on `reader_executor` (the runtime's
// blocking pool) until the recorder is stopped or dropped. `backend` must outlive the call only; its streams
// stand on their own. With `analysis`, a worker of the recorder's own resamples (and scores) the samples as the
// reader drains them, and the clip carries the result; a failed analysis only leaves it out.
std::expected<Recorder, RecorderError> start_capture(platform::CaptureBackend& backend,
                                                     boost::asio::any_io_executor reader_executor,
                                                     const std::optional<std::string>& device_name,
                                                     std::optional<AnalysisOptions> analysis = std::nullopt);

}  // namespace nuvek::audio
