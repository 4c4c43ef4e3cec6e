#pragma once
// Where the overlapping windows of a long recording start: near a quiet moment when there is one.

#include "sorvel/config.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvel {

/// The planned window length: 374 frames (29.92 s).
inline constexpr std::size_t kPlannedWindowSamples = 478720;

struct WindowSpan {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive, at most the audio length
  /// Zero samples placed before the audio when decoding: the left context for the first window, else 0.
  std::size_t left_pad = 0;
  std::int32_t first_frame = 0;
  bool is_last = false;

  friend bool operator==(const WindowSpan&, const WindowSpan&) = default;
};

struct QuietCut {
  std::size_t pos = 0;
  float min_energy = 0.0F;
  float median_energy = 0.0F;
};

/// The distances of window planning, in samples, derived from the configuration.
struct PlanGeometry {
  std::size_t window = kPlannedWindowSamples;
  std::size_t left = 0;    // left context
  std::size_t right = 0;   // right context
  std::size_t margin = 0;  // left + right + merge overlap
  std::size_t step = 0;    // window - margin on the hop grid, at least one hop
  std::size_t tail_limit = 0;

  static PlanGeometry from(const EngineConfig& config);
};

/// The quietest frame boundary within `radius` frames of `target_frame` in (lo, hi].
QuietCut find_quiet_cut(std::span<const float> samples, std::size_t target_frame, std::size_t radius, std::size_t lo,
                        std::size_t hi);

/// The ascending window starts; the first is always 0.
std::vector<std::size_t> plan_cuts(std::span<const float> samples, const EngineConfig& config);

std::vector<WindowSpan> build_windows(std::size_t total_samples, std::span<const std::size_t> cuts, std::size_t window,
                                      std::size_t step, std::size_t left_context);

}  // namespace sorvel
