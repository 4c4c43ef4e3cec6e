/*
 * Splits a long recording into overlapping windows that start on frame boundaries, preferring
 * quiet ones. The configuration is first turned into sample distances, which bound how far each
 * cut may lie from the one before. plan_cuts then walks a regular grid and searches around each
 * grid point for low energy, falling back to the grid point itself. build_windows turns the
 * resulting starts into spans, and needs the same window, step and left context to keep the
 * overlap that was planned.
 */
#include "plan.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace sorvel {

namespace {

constexpr std::size_t kHop = kFrameSamples;

// Sizes saturate instead of wrapping, so a configured context longer than the window gives a
// distance of 0, not a huge one.
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::size_t sat_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}
std::size_t floor_hop(std::size_t v) { return v / kHop * kHop; }
/// A difference of one hop or less counts as one hop.
std::size_t at_least_hop(std::size_t v) { return v <= kHop ? kHop : v; }

/// Orders floats like the IEEE 754 total order (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
std::int32_t total_order_key(float f) {
  // For a negative float the shift yields a mask of 0x7FFFFFFF, which reverses the order of
  // magnitudes; -0 becomes -1, just below +0 at 0.
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

/// Mean square over [k - hop, min(k + hop, length)) in 32-bit floats.
float boundary_energy(std::span<const float> samples, std::size_t k) {
  // Needs k >= kHop and k < samples.size(); find_quiet_cut bounds its frames so that both hold.
  const std::size_t begin = k - kHop;
  const std::size_t end = std::min(k + kHop, samples.size());
  float sum = 0.0F;
  for (std::size_t i = begin; i < end; ++i) {
    sum += samples[i] * samples[i];
  }
  return sum / static_cast<float>(end - begin);
}

}  // namespace

PlanGeometry PlanGeometry::from(const EngineConfig& config) {
  PlanGeometry g;
  g.left = seconds_to_samples(config.left_context_s);
  g.right = seconds_to_samples(config.right_context_s);
  g.margin = sat_add(sat_add(g.left, g.right), seconds_to_samples(config.merge_overlap_s));
  const std::size_t diff = sat_sub(g.window, g.margin);
  // Rounding down keeps the overlap at least as large as the margin: a difference of 378720 gives
  // 295 hops, 377600 samples.
  g.step = diff <= kHop ? kHop : floor_hop(diff);
  g.tail_limit = sat_sub(g.window, g.right);
  return g;
}

QuietCut find_quiet_cut(std::span<const float> samples, std::size_t target_frame, std::size_t radius, std::size_t lo,
                        std::size_t hi) {
  const std::size_t target = target_frame * kHop;
  // Returned when no boundary qualifies. The maximal energy with a zero median fails both
  // quietness tests in plan_cuts.
  QuietCut result{std::min(hi, std::max(target, sat_add(lo, kHop))), std::numeric_limits<float>::max(), 0.0F};
  if (samples.empty()) {
    return result;
  }
  const std::size_t first = std::max<std::size_t>(sat_sub(target_frame, radius), 1);
  const std::size_t last = std::min(sat_add(target_frame, radius), (samples.size() - 1) / kHop);
  std::vector<float> energies;
  bool found = false;
  for (std::size_t j = first; j <= last; ++j) {
    const std::size_t k = j * kHop;
    if (k <= lo || k > hi) {
      continue;
    }
    const float e = boundary_energy(samples, k);
    energies.push_back(e);
    // Strict comparison, so the earliest of equally quiet boundaries wins.
    if (!found || e < result.min_energy) {
      result.pos = k;
      result.min_energy = e;
      found = true;
    }
  }
  if (!found) {
    return result;
  }
  // The key gives even NaN energies a fixed place, which a plain < could not. With an even count
  // the upper middle is taken: index 2 of 4.
  std::ranges::sort(energies, {}, total_order_key);
  result.median_energy = energies[energies.size() / 2];
  return result;
}

std::vector<std::size_t> plan_cuts(std::span<const float> samples, const EngineConfig& config) {
  const PlanGeometry geo = PlanGeometry::from(config);
  const std::size_t n = samples.size();
  const std::size_t span = sat_sub(geo.window, geo.margin);
  std::vector<std::size_t> cuts{0};
  std::size_t h = 0;
  std::size_t g = geo.step;
  auto passes = [](const QuietCut& q, float factor) {
    const float threshold = q.median_energy > 0.0F ? factor * q.median_energy : 0.0F;
    return q.min_energy <= threshold;
  };
  while (g < n) {
    const std::size_t t = g / kHop;
    // The furthest next start that still leaves the full margin of overlap with the window at h.
    std::size_t o = sat_add(h, span);
    if (h == 0) {
      o = sat_sub(o, geo.left);  // the first window holds the left context in zeros
    }
    o = std::max(o, sat_add(h, kHop));
    std::size_t candidate = 0;
    // A wide search (50 frames, 4 s) accepts only a near-silent dip, at most 5% of the median; the
    // narrow one (6 frames) settles for 35%.
    if (QuietCut q = find_quiet_cut(samples, t, 50, h, o); passes(q, 0.05F)) {
      candidate = q.pos;
    } else if (QuietCut q6 = find_quiet_cut(samples, t, 6, h, o); passes(q6, 0.35F)) {
      candidate = q6.pos;
    } else {
      candidate = std::min(std::max(t * kHop, sat_add(h, kHop)), o);
    }
    const std::size_t cut = candidate > h ? candidate : std::min({sat_add(h, geo.step), o, n});
    cuts.push_back(cut);
    if (sat_sub(n, cut) <= geo.tail_limit) {
      return cuts;
    }
    // The grid advances from its own position, not from the cut, so shifts towards quiet spots do
    // not add up.
    g = sat_add(g, geo.step);
    h = cut;
  }
  // The grid has run out but the remainder exceeds the tail limit, so one more start is tried at
  // the first hop boundary that brings it within: 3000 rounds up to 3840.
  if (sat_sub(n, h) > geo.tail_limit) {
    const std::size_t rest = n - geo.tail_limit;
    std::size_t c = (rest + kHop - 1) / kHop * kHop;
    c = std::max(c, sat_add(h, kHop));
    if (c <= floor_hop(sat_add(h, span))) {
      cuts.push_back(c);
    }
  }
  return cuts;
}

std::vector<WindowSpan> build_windows(std::size_t total_samples, std::span<const std::size_t> cuts, std::size_t window,
                                      std::size_t step, std::size_t left_context) {
  std::vector<WindowSpan> windows;
  std::size_t b = cuts.empty() ? 0 : cuts.front();
  if (b >= total_samples) {
    return windows;
  }
  for (std::size_t i = 0;; ++i) {
    const std::size_t left_pad = i == 0 ? left_context : 0;
    // The padding takes up part of the window, so with 12800 zeros the first one ends at sample
    // 465920 and its first frame is -10.
    const std::size_t c = sat_add(b, at_least_hop(sat_sub(window, left_pad)));
    WindowSpan w;
    w.start = b;
    w.end = std::min(total_samples, c);
    w.left_pad = left_pad;
    w.first_frame = i == 0 ? -static_cast<std::int32_t>(left_pad / kHop) : static_cast<std::int32_t>(b / kHop);
    w.is_last = c >= total_samples && i + 1 >= cuts.size();
    windows.push_back(w);
    if (w.is_last) {
      break;
    }
    // Once the planned starts are used up, windows go on at the fixed step until one reaches the
    // end.
    b = i + 1 < cuts.size() ? cuts[i + 1] : sat_add(b, step);
    if (b >= total_samples) {
      break;
    }
  }
  return windows;
}

}  // namespace sorvel
