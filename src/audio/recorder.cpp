/*
 * Records from an input device through a chain of capture callback, sample ring and reader task.
 * Starting tries the candidate configurations in turn, each with its own ring, and posts a reader
 * for the one that runs; the reader polls the ring into one growing vector and can feed each new
 * block to an analyser. Stopping releases the stream, then raises an atomic flag, and the reader
 * answers with the samples through a one-shot channel. That order matters, because the reader's
 * last drain counts on nothing arriving after the flag. The reader's closure holds its own share
 * of the flag and owns the ring's consumer, so it does not depend on the recorder staying alive.
 */
#include "audio/recorder.hpp"

#include "log/log.hpp"

#include "audio/debug_log.hpp"
#include "audio/analysis_internal.hpp"
#include "audio/capture_internal.hpp"
#include "runtime/oneshot.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace nuvek::audio {

using platform::SampleFormat;

std::string RecorderError::display() const {
  switch (kind_) {
    case Kind::NoDevice: return "no input device found";
    case Kind::Config: return fmt::format("{} config: {}", kCaptureLayerWord, text_);
    case Kind::Stream: return fmt::format("{} stream: {}", kCaptureLayerWord, text_);
    case Kind::UnsupportedFormat:
      return fmt::format("unsupported sample format: {}", platform::sample_format_name(format_));
  }
  return "unknown recorder error";
}

namespace internal {

// Picks the range with the lowest score among those that include the preferred rate. The format
// gives 0 to 2 and more than one channel adds 10, so mono outweighs format: mono U16 (2) beats
// stereo I16 (10). Equal scores keep the range listed first, and other formats are passed over.
// Empty when no range fits.
std::optional<StreamCandidate> choose_pinned(const std::vector<platform::InputConfigRange>& ranges) {
  std::optional<StreamCandidate> best;
  int best_score = 0;
  for (const auto& r : ranges) {
    if (r.min_sample_rate > kPreferredRate || r.max_sample_rate < kPreferredRate) continue;
    int score = 0;
    switch (r.format) {
      case SampleFormat::I16: score = 0; break;
      case SampleFormat::F32: score = 1; break;
      case SampleFormat::U16: score = 2; break;
      default: continue;
    }
    if (r.channels != 1) score += 10;
    if (!best || score < best_score) {
      best = StreamCandidate{kPreferredRate, r.channels, r.format, true};
      best_score = score;
    }
  }
  return best;
}

std::optional<platform::DataCallback> make_data_callback(SampleFormat format, CaptureSink sink) {
  // The sink sits behind a shared pointer so that the lambda can be copied, with all copies
  // feeding the same ring and level.
  auto shared = std::make_shared<CaptureSink>(std::move(sink));
  switch (format) {
    case SampleFormat::F32:
      return [shared](const platform::CaptureBuffer& b) {
        // The cast below is valid only for the format the callback was built for, so a buffer in
        // another format is dropped whole.
        if (b.format != SampleFormat::F32) return;
        on_capture_samples(*shared, std::span<const float>(static_cast<const float*>(b.data), b.samples));
      };
    case SampleFormat::I16:
      return [shared](const platform::CaptureBuffer& b) {
        if (b.format != SampleFormat::I16) return;
        on_capture_samples(*shared, std::span<const int16_t>(static_cast<const int16_t*>(b.data), b.samples));
      };
    case SampleFormat::U16:
      return [shared](const platform::CaptureBuffer& b) {
        if (b.format != SampleFormat::U16) return;
        on_capture_samples(*shared, std::span<const uint16_t>(static_cast<const uint16_t*>(b.data), b.samples));
      };
    default: return std::nullopt;
  }
}

size_t recording_sample_cap(uint32_t sample_rate, uint16_t channels) {
  // One second past the limit: the recording still resamples to more than the recogniser's limit, so the
  // dictation fails as too long instead of going on with its end cut off.
  return (static_cast<size_t>(kMaxRecordingSeconds) + 1) * sample_rate * channels;
}

std::vector<float> drain_capture_buffer(const std::atomic<bool>& stop, SampleRing::Consumer& consumer,
                                        uint32_t sample_rate, uint16_t channels, size_t max_samples,
                                        const std::function<void(std::span<const float>)>& on_block) {
  std::vector<float> recording;
  // Room for 30 seconds up front, 1,440,000 floats at 48 kHz mono, so that short recordings do not
  // reallocate while draining.
  recording.reserve(std::min(static_cast<size_t>(sample_rate) * channels * 30, max_samples));
  auto drain = [&] {
    const size_t before = recording.size();
    consumer.pop_into(recording, max_samples);
    // Passes on only what this pass added, and nothing when the ring was empty. The span points
    // into `recording`, which may reallocate on the next pass, so the callback must not keep it.
    if (on_block && recording.size() > before) on_block(std::span<const float>(recording).subspan(before));
  };
  for (;;) {
    // Acquire pairs with the release in `stop`: the stream was released before the flag was set, so the
    // pass after seeing the flag finds every sample the stream ever delivered.
    if (stop.load(std::memory_order_acquire)) {
      drain();
      return recording;
    }
    drain();
    // At 48 kHz mono about 480 samples gather during each sleep. A stop is noticed only after the
    // current sleep, which adds roughly 10 ms to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace internal

// What the reader sends on success; `analysis` stays null when none was asked for. The error side
// of ReaderResult carries the text of an exception.
struct ReaderOutput {
  std::vector<float> samples;
  std::shared_ptr<const ClipAnalysis> analysis;
};
using ReaderResult = std::expected<ReaderOutput, std::string>;

// Everything a running recording owns. `start_capture` fills it by position, so the order of the
// fields must match the initialiser there.
struct Recorder::State {
  std::unique_ptr<platform::InputStream> stream;
  std::shared_ptr<std::atomic<bool>> stop;
  runtime::ReplyReceiver<ReaderResult> reader;
  std::shared_ptr<LevelCell> level;
  uint32_t sample_rate;
  uint16_t channels;

  // Stream first, flag second: once the stream is released nothing more enters the ring, and the reader's
  // last pass, which follows the flag, collects everything that did.
  void release_and_signal() {
    stream.reset();
    stop->store(true, std::memory_order_release);
  }
};

Recorder::Recorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    // Ends the recording held so far before taking over the other. Merely replacing the state
    // would leave its flag unset and its reader polling forever. The self-check keeps a self-move
    // from stopping the recording.
    if (state_) state_->release_and_signal();
    state_ = std::move(other.state_);
  }
  return *this;
}
Recorder::~Recorder() {
  // Does not wait for the reader, which sees the flag, drains once more and ends by itself. The
  // state is null after a move or a stop, and then there is nothing to end.
  if (state_) state_->release_and_signal();
}

// These three give 0, 0 and null once the recorder has been moved from or stopped.
uint32_t Recorder::sample_rate() const { return state_ ? state_->sample_rate : 0; }
uint16_t Recorder::channels() const { return state_ ? state_->channels : 0; }
std::shared_ptr<const LevelCell> Recorder::level() const { return state_ ? state_->level : nullptr; }

namespace {

// Two layers of failure: an empty `result` means the sender was destroyed without sending, and an
// error inside it means the reader threw. Both become stream errors that start with "reader join:
// ". The log line must come before the return, which moves the samples out.
std::expected<CapturedClip, RecorderError> finish(Recorder::State& st, std::optional<ReaderResult> result) {
  if (!result) return std::unexpected(RecorderError::stream("reader join: reader task was cancelled"));
  if (!*result) return std::unexpected(RecorderError::stream("reader join: " + result->error()));
  append_audio_debug_log(
      fmt::format("stop samples={} rate={} channels={}", (*result)->samples.size(), st.sample_rate, st.channels));
  return CapturedClip{std::move((*result)->samples), st.sample_rate, st.channels, std::move((*result)->analysis)};
}

// Takes the state by value so that it lives in the coroutine frame, keeping the receiver alive for
// as long as the wait lasts.
boost::asio::awaitable<std::expected<CapturedClip, RecorderError>> await_reader(std::unique_ptr<Recorder::State> st) {
  std::optional<ReaderResult> result = co_await st->reader.wait();
  co_return finish(*st, std::move(result));
}

boost::asio::awaitable<std::expected<CapturedClip, RecorderError>> already_stopped() {
  co_return std::unexpected(RecorderError::stream("reader join: recorder was already stopped"));
}

}  // namespace

// A plain function, not a coroutine, so the stream is released at the call itself. An awaitable
// runs nothing until it is awaited, and the microphone would otherwise stay open until then.
boost::asio::awaitable<std::expected<CapturedClip, RecorderError>> Recorder::stop() && {
  auto st = std::move(state_);
  if (!st) return already_stopped();
  st->release_and_signal();
  return await_reader(std::move(st));
}

// Must not run on a thread the reader needs in order to run, because the wait ends only when the
// reader has answered or been dropped.
std::expected<CapturedClip, RecorderError> Recorder::stop_blocking() && {
  auto st = std::move(state_);
  if (!st) return std::unexpected(RecorderError::stream("reader join: recorder was already stopped"));
  st->release_and_signal();
  return finish(*st, st->reader.blocking_wait());
}

namespace {

// Reports a running stream's failure; capture goes on with whatever the stream still delivers.
void on_stream_error(const std::string& error) {
  // The precision argument is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s stream error: %s\n", static_cast<int>(kCaptureLayerWord.size()), kCaptureLayerWord.data(),
               error.c_str());
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

std::expected<Recorder, RecorderError> start_capture(platform::CaptureBackend& backend,
                                                     boost::asio::any_io_executor reader_executor,
                                                     const std::optional<std::string>& device_name,
                                                     std::optional<AnalysisOptions> analysis) {
  using internal::StreamCandidate;

  // 1. The device: the one named exactly, or the default.
  std::optional<platform::DeviceId> device;
  if (device_name) {
    auto devices = backend.input_devices();
    if (!devices) return std::unexpected(RecorderError::config(devices.error()));
    for (const auto& d : *devices) {
      // A device whose name cannot be read is skipped, and among devices with equal names the
      // first one wins. No match leaves `device` empty, which is reported as no device.
      auto name = backend.device_name(d);
      if (name && *name == *device_name) {
        device = d;
        break;
      }
    }
  } else {
    device = backend.default_input_device();
  }
  if (!device) return std::unexpected(RecorderError::no_device());

  // 2. Only recorded in the start line.
  const bool remote = platform::is_remote_session();

  // 3., 4. The candidates: the pinned 48 kHz configuration when there is one, then the device's default.
  std::vector<StreamCandidate> candidates;
  // A failed query is not an error here: it only leaves out the pinned candidate.
  if (auto ranges = backend.supported_input_configs(*device)) {
    if (auto pinned = internal::choose_pinned(*ranges)) candidates.push_back(*pinned);
  }
  auto default_config = backend.default_input_config(*device);
  // Ends the start even when a pinned candidate was found, so the list below always holds at least
  // the default entry.
  if (!default_config) return std::unexpected(RecorderError::config(default_config.error()));
  candidates.push_back(
      StreamCandidate{default_config->sample_rate, default_config->channels, default_config->format, false});

  // 5. Shared by every attempt.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto level = std::make_shared<LevelCell>();

  // 6. The first candidate that builds and starts.
  std::optional<RecorderError> last_failure;
  std::unique_ptr<platform::InputStream> stream;
  std::optional<internal::SampleRing::Consumer> consumer;
  // Points into `candidates`, which must not change from here on.
  const StreamCandidate* started = nullptr;
  // A pass that does not break sets `last_failure`, and the list is never empty, so there is an
  // error to report whenever `started` is still null.
  for (const auto& c : candidates) {
    auto describe = [&] {
      return fmt::format("(pinned={}) rate={} channels={} format={}", yes_no(c.pinned), c.sample_rate, c.channels,
                         platform::sample_format_name(c.format));
    };
    // A fresh ring for each attempt: the producer moves into that attempt's callback, and samples
    // from a failed attempt cannot reach the recording.
    auto [producer, ring_consumer] = internal::SampleRing::create(internal::SampleRing::kCaptureCapacity);
    auto callback = internal::make_data_callback(c.format, internal::CaptureSink{std::move(producer), level});
    // Starts out as the unsupported-format error, which stands when no callback could be made for
    // the format.
    std::expected<std::unique_ptr<platform::InputStream>, RecorderError> built =
        std::unexpected(RecorderError::unsupported_format(c.format));
    if (callback) {
      auto b = backend.build_input_stream(*device, platform::InputConfig{c.sample_rate, c.channels, c.format},
                                          std::move(*callback), &on_stream_error);
      if (b) {
        built = std::move(*b);
      } else {
        built = std::unexpected(RecorderError::stream(b.error()));
      }
    }
    if (!built) {
      append_audio_debug_log(fmt::format("build failed {}: {}", describe(), built.error().display()));
      last_failure = built.error();
      continue;
    }
    auto played = (*built)->start();
    if (!played) {
      append_audio_debug_log(fmt::format("play failed {}: {}", describe(), played.error()));
      last_failure = RecorderError::stream(played.error());
      continue;  // the stream and its ring are released here
    }
    stream = std::move(*built);
    // The stream is already running, so samples wait in the ring until the reader gets its turn on
    // the executor.
    consumer.emplace(std::move(ring_consumer));
    started = &c;
    break;
  }
  // 7.
  if (!started) return std::unexpected(*last_failure);

  // 8.
  auto name = backend.device_name(*device);
  append_audio_debug_log(fmt::format(
      "start inRdp={} requestedRate={} actualRate={} channels={} format={} device={} pinned={}", yes_no(remote),
      internal::kPreferredRate, started->sample_rate, started->channels, platform::sample_format_name(started->format),
      name ? "Some(" + log::debug_quoted(*name) + ")" : std::string("None"), yes_no(started->pinned)));

  // 9. The reader, on the blocking pool. If the pool drops it unrun, the sender goes with it and `stop` reports
  // the reader as cancelled.
  auto [sender, receiver] = runtime::oneshot<ReaderResult>();
  // Copied out because `started` points into a local list, while the reader runs on after this
  // function returns.
  const uint32_t rate = started->sample_rate;
  const uint16_t channels = started->channels;
  // The analysis worker is the reader's: it sees every block the reader drains and is done with the last one
  // before the reader hands the clip over, or gone with the reader when that never ran.
  std::shared_ptr<internal::StreamAnalyser> analyser;
  if (analysis) analyser = std::make_shared<internal::StreamAnalyser>(rate, channels, std::move(*analysis));
  boost::asio::post(reader_executor, [stop, consumer = std::move(*consumer), rate, channels, analyser,
                                      sender = std::move(sender)]() mutable {
    try {
      std::function<void(std::span<const float>)> on_block;
      // The reference is to the closure's own `analyser`, and `on_block` does not outlive this
      // call. Without an analyser it stays empty and the drain skips it.
      if (analyser) on_block = [&analyser](std::span<const float> block) { analyser->append(block); };
      ReaderOutput out{internal::drain_capture_buffer(*stop, consumer, rate, channels,
                                                      internal::recording_sample_cap(rate, channels), on_block),
                       nullptr};
      // Called only after the drain has returned, when the analyser has been given the last block.
      if (analyser) out.analysis = analyser->finish();
      sender.send(std::move(out));
    } catch (const std::exception& e) {
      // Turns an exception, such as a failed allocation while the recording grows, into an answer,
      // so whoever stops the recorder gets its text.
      sender.send(std::unexpected(std::string(e.what())));
    }
  });

  // 10.
  return Recorder(std::make_unique<Recorder::State>(
      Recorder::State{std::move(stream), std::move(stop), std::move(receiver), std::move(level), rate, channels}));
}

}  // namespace nuvek::audio
