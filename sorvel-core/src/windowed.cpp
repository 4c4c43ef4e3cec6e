/*
 * Decodes a long recording as several windows on a pool of threads and joins the results into one
 * token list. transcribe_windowed plans the cuts, builds the windows, has decode_windows process
 * them, merges the parts in window order and then repairs the seams. The workers share an atomic
 * index, a stop flag and one slot for the first failure, while each result goes to the slot of its
 * own window. A plan without windows gives no tokens, and a single window skips seam repair
 * because it has no seam.
 */
#include "windowed.hpp"

#include "merge.hpp"
#include "seam.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace sorvel {

namespace {

using Clock = std::chrono::steady_clock;

/// The shared state of one call's workers: the next window to start, the first error, the stop flag.
struct PoolState {
  // May run past the number of windows, since a worker learns that none are left by drawing an
  // index that is too large.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // At most one of `error` and `failure` is set: the first one recorded wins, and later ones only
  // set the stop flag again.
  std::optional<TranscribeError> error;
  std::exception_ptr failure;

  void record(TranscribeError e) {
    std::lock_guard lock(mutex);
    if (!error && !failure) {
      error = std::move(e);
    }
    stop.store(true);
  }
  void record(std::exception_ptr f) {
    std::lock_guard lock(mutex);
    if (!error && !failure) {
      failure = std::move(f);
    }
    stop.store(true);
  }
};

}  // namespace

std::expected<std::vector<std::vector<TokenRecord>>, TranscribeError> decode_windows(
    std::span<const float> samples, std::span<const WindowSpan> windows, const WindowDecoder& decoder,
    std::size_t window_threads, std::optional<EngineLanguage> language, StageTimes* times) {
  std::vector<std::vector<TokenRecord>> results(windows.size());
  PoolState state;
  // Each worker takes the next window in order, so windows start in recording order and none starts after an
  // error has been recorded.
  auto work = [&] {
    try {
      // The flag is read between windows only, so a window already being decoded runs to its end.
      while (!state.stop.load()) {
        const std::size_t i = state.next.fetch_add(1);
        if (i >= windows.size()) {
          return;
        }
        const WindowSpan& w = windows[i];
        // The order of start and end is checked because their unsigned difference would wrap
        // below, and the upper bound because subspan requires it.
        if (w.start > w.end || w.end > samples.size()) {
          state.record(TranscribeError::shape("window [" + std::to_string(w.start) + ", " + std::to_string(w.end) +
                                              ") outside " + std::to_string(samples.size()) + " samples"));
          return;
        }
        const WindowInput input{samples.subspan(w.start, w.end - w.start), w.left_pad, w.first_frame, w.is_last, false};
        auto tokens = decoder.decode_window(input, language, times);
        if (!tokens) {
          state.record(std::move(tokens.error()));
          return;
        }
        // Each index is drawn by one worker only and the vector is not resized while they run, so
        // this write needs no lock.
        results[i] = std::move(*tokens);
      }
    } catch (...) {
      state.record(std::current_exception());
    }
  };

  // At least one worker and no more than there are windows: 8 threads for 3 windows give 3, and 0
  // threads give 1. The inner max keeps the upper bound at 1 for an empty list, since std::clamp
  // needs its bounds in order.
  const std::size_t workers = std::clamp<std::size_t>(window_threads, 1, std::max<std::size_t>(windows.size(), 1));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  std::optional<TranscribeError> spawn_error;
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      spawn_error = TranscribeError::inference(std::string("window pool: ") + e.what());
      // The threads already started are told to stop but still have to be joined below. They use
      // locals of this function, and destroying a joinable std::thread ends the program.
      state.stop.store(true);
      break;
    }
  }
  for (std::thread& t : pool) {
    t.join();
  }
  // After the joins the shared state can be read without the mutex. A failed thread start takes
  // precedence, then an exception, then an ordinary error.
  if (spawn_error) {
    return std::unexpected(*spawn_error);
  }
  if (state.failure) {
    std::rethrow_exception(state.failure);  // an abnormal failure: the engine turns it into an error
  }
  if (state.error) {
    return std::unexpected(*state.error);
  }
  return results;
}

std::expected<std::vector<TokenRecord>, TranscribeError> transcribe_windowed(
    std::span<const float> samples, const WindowDecoder& decoder, const Vocabulary& vocab, const EngineConfig& config,
    std::optional<EngineLanguage> language, StageTimes* times) {
  auto since = Clock::now();
  const PlanGeometry geo = PlanGeometry::from(config);
  const std::vector<std::size_t> cuts = plan_cuts(samples, config);
  const std::vector<WindowSpan> windows = build_windows(samples.size(), cuts, geo.window, geo.step, geo.left);
  if (times != nullptr) {
    times->add(times->planning_ns, Clock::now() - since);
  }
  if (windows.empty()) {
    return std::vector<TokenRecord>{};
  }
  auto decoded = decode_windows(samples, windows, decoder, config.window_threads, language, times);
  if (!decoded) {
    return std::unexpected(decoded.error());
  }

  since = Clock::now();
  std::vector<WindowTokens> parts;
  parts.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // The tokens are moved out, so `decoded` must not be read after this loop.
    parts.push_back({std::move((*decoded)[i]), windows[i].start, windows[i].end, i == 0, windows[i].is_last});
  }
  std::vector<TokenRecord> merged = merge_windows(parts, samples.size(), vocab, config);
  if (times != nullptr) {
    times->add(times->merging_ns, Clock::now() - since);
  }
  if (windows.size() == 1) {
    return merged;
  }
  since = Clock::now();
  // Takes no `times`, so windows decoded again during the repair count only towards the seam
  // repair time and not towards encoding or decoding.
  auto repaired = repair_seams(std::move(merged), samples, decoder, vocab, config, language);
  if (times != nullptr) {
    times->add(times->seam_repair_ns, Clock::now() - since);
  }
  return repaired;
}

}  // namespace sorvel
