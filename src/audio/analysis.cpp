#include "audio/analysis_internal.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace nuvek::audio::internal {

StreamAnalyser::StreamAnalyser(uint32_t sample_rate, uint16_t channels, AnalysisOptions options)
    : options_(std::move(options)),
      sample_rate_(sample_rate),
      channels_(channels),
      scoring_(static_cast<bool>(options_.score) && options_.chunk_samples > 0),
      worker_([this] { run(); }) {}

StreamAnalyser::~StreamAnalyser() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void StreamAnalyser::append(std::span<const float> samples) {
  if (samples.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (complete_) return;
    queue_.emplace_back(samples.begin(), samples.end());
  }
  wake_.notify_one();
}

std::shared_ptr<const ClipAnalysis> StreamAnalyser::finish() {
  std::unique_lock lock(mutex_);
  complete_ = true;
  wake_.notify_all();
  wake_.wait(lock, [this] { return done_; });
  return result_;
}

// Scores every whole chunk that is ready, and at the end the shorter last one, in recording order. The first
// failure stops the scoring for good: a partial list of scores is no use to anyone.
void StreamAnalyser::score_ready(bool final_chunk) {
  const size_t chunk = options_.chunk_samples;
  while (scoring_ && scored_ < samples_16k_.size()) {
    const size_t left = samples_16k_.size() - scored_;
    if (left < chunk && !final_chunk) break;
    const size_t n = std::min(chunk, left);
    auto score = options_.score(std::span<const int16_t>(samples_16k_).subspan(scored_, n));
    if (!score) {
      scoring_ = false;
      break;
    }
    scores_.push_back(*score);
    scored_ += n;
  }
}

void StreamAnalyser::run() {
  std::shared_ptr<const ClipAnalysis> result;
  try {
    auto resampler = StreamingResampler::create(sample_rate_, channels_);
    std::vector<std::vector<float>> blocks;
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return cancelled_ || complete_ || !queue_.empty(); });
        if (cancelled_) break;
        blocks.swap(queue_);
        last = complete_ && blocks.empty();
      }
      if (!resampler) {
        if (last) break;
        blocks.clear();
        continue;
      }
      for (const auto& block : blocks) {
        resampler->push(block, samples_16k_);
        score_ready(false);
      }
      blocks.clear();
      if (last) {
        resampler->finish(samples_16k_);
        score_ready(true);
        auto analysis = std::make_shared<ClipAnalysis>();
        analysis->samples_16k = std::move(samples_16k_);
        if (scoring_) analysis->chunk_scores = std::move(scores_);
        result = std::move(analysis);
        break;
      }
    }
  } catch (const std::exception&) {
    result = nullptr;  // the pipeline then does the work itself
  }
  {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
  }
  wake_.notify_all();
}

}  // namespace nuvek::audio::internal
