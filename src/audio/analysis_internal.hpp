// The recording's analysis worker: resamples and scores the samples on a thread of its own while they arrive,
// so that at stop only the last blocks remain to be done.
#pragma once

#include "audio/recorder.hpp"
#include "audio/resample.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace nuvek::audio::internal {

class StreamAnalyser {
 public:
  StreamAnalyser(uint32_t sample_rate, uint16_t channels, AnalysisOptions options);
  StreamAnalyser(const StreamAnalyser&) = delete;
  StreamAnalyser& operator=(const StreamAnalyser&) = delete;
  // Ends the worker without waiting for the work still queued.
  ~StreamAnalyser();

  // Queues a copy of the block for the worker; never waits for the work itself.
  void append(std::span<const float> samples);
  // The recording is complete: waits until the worker has done everything queued and returns its result, or
  // nothing when the work could not be done (the resampler refused the format, or the worker failed).
  std::shared_ptr<const ClipAnalysis> finish();

 private:
  void run();
  void score_ready(bool final_chunk);

  AnalysisOptions options_;
  uint32_t sample_rate_;
  uint16_t channels_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::vector<float>> queue_;
  bool complete_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  std::shared_ptr<const ClipAnalysis> result_;

  // The worker's own, touched by no other thread.
  std::vector<int16_t> samples_16k_;
  std::vector<float> scores_;
  bool scoring_ = false;
  size_t scored_ = 0;  // 16 kHz samples covered by `scores_`

  std::thread worker_;  // last: it starts once everything above exists
};

}  // namespace nuvek::audio::internal
