// Window planning: cut points, quiet-cut search and the window spans built from the cuts.

#include "plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace sorvel {
namespace {

const EngineConfig kPlanConfig = EngineConfig::with_window_threads(1);

std::vector<float> constant(std::size_t n, float v = 0.1F) { return std::vector<float>(n, v); }

TEST(WindowPlanning, GeometryOfTheEngineSettings) {
  const PlanGeometry g = PlanGeometry::from(kPlanConfig);
  EXPECT_EQ(g.window, 478720U);
  EXPECT_EQ(g.left, 48640U);
  EXPECT_EQ(g.right, 96000U);
  EXPECT_EQ(g.margin, 176640U);
  EXPECT_EQ(g.step, 302080U);
  EXPECT_EQ(g.tail_limit, 382720U);
}

TEST(WindowPlanning, CutTable) {
  struct Case {
    std::string name;
    std::function<std::vector<float>()> audio;
    std::vector<std::size_t> cuts;
  };
  const std::vector<Case> cases{
      {"shorter than one step", [] { return constant(300000); }, {0}},
      {"one sample over the single-window limit, no quiet moment", [] { return constant(335361); }, {0, 253440}},
      {"60 s of constant loudness: hard cuts", [] { return constant(960000); }, {0, 253440, 555520, 857600}},
      {"60 s of digital silence: the earliest quiet candidate",
       [] { return constant(960000, 0.0F); },
       {0, 238080, 540160, 842240}},
      {"a quiet moment near the first target",
       [] {
         auto a = constant(960000);
         // boundary at frame 190 (sample 243200): the 80 ms on both sides are silent; the later bounds move
         // with the earlier cut
         std::fill(a.begin() + 241920, a.begin() + 244480, 0.0F);
         return a;
       },
       {0, 243200, 545280, 847360}},
  };
  for (const Case& c : cases) {
    const auto audio = c.audio();
    EXPECT_EQ(plan_cuts(audio, kPlanConfig), c.cuts) << c.name;
  }
}

TEST(WindowPlanning, NarrowSearchTakesAModerateDip) {
  // With the default margins the narrow search never has a candidate inside the bound; without a left context
  // the first bound is the first target (frame 274), so frames 268..274 are searched.
  EngineConfig config = kPlanConfig;
  config.left_context_s = 0.0;
  auto a = constant(960000);
  // the boundary at frame 270 is 0.3 as loud as the rest: not quiet enough for the wide search (0.05 of the
  // median), quiet enough for the narrow one (0.35)
  std::fill(a.begin() + 269 * 1280, a.begin() + 271 * 1280, 0.1F * std::sqrt(0.3F));
  const auto cuts = plan_cuts(a, config);
  ASSERT_GE(cuts.size(), 2U);
  EXPECT_EQ(cuts[1], 270U * 1280);
}

TEST(WindowPlanning, CutsAscendAndAreNeverAtOrBeforeThePreviousOne) {
  for (std::size_t n : {335361UL, 700000UL, 960000UL, 4800000UL, 9600001UL}) {
    auto a = constant(n);
    for (std::size_t i = 0; i < n; i += 7919) {
      a[i] = 0.0F;  // sprinkle some variation
    }
    const auto cuts = plan_cuts(a, kPlanConfig);
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(cuts.front(), 0U);
    for (std::size_t i = 1; i < cuts.size(); ++i) {
      EXPECT_GT(cuts[i], cuts[i - 1]) << n;
      EXPECT_EQ(cuts[i] % 1280, 0U) << n;
    }
    const PlanGeometry g = PlanGeometry::from(kPlanConfig);
    const auto windows = build_windows(n, cuts, g.window, g.step, g.left);
    ASSERT_FALSE(windows.empty());
    EXPECT_TRUE(windows.back().is_last) << n;
    EXPECT_EQ(windows.back().end, n) << n;
    // consecutive windows overlap
    for (std::size_t i = 1; i < windows.size(); ++i) {
      EXPECT_LT(windows[i].start, windows[i - 1].end) << n;
    }
  }
}

TEST(WindowPlanning, WindowTable) {
  struct Case {
    std::string name;
    std::size_t n;
    std::vector<std::size_t> cuts;
    std::vector<WindowSpan> windows;
  };
  const std::vector<Case> cases{
      {"60 s hard cuts",
       960000,
       {0, 253440, 555520, 857600},
       {{0, 430080, 48640, -38, false},
        {253440, 732160, 0, 198, false},
        {555520, 960000, 0, 434, false},
        {857600, 960000, 0, 670, true}}},
      {"one sample over the limit",
       335361,
       {0, 253440},
       {{0, 335361, 48640, -38, false}, {253440, 335361, 0, 198, true}}},
      {"one window", 300000, {0}, {{0, 300000, 48640, -38, true}}},
      {"cuts used up: the step continues",
       1000000,
       {0},
       {{0, 430080, 48640, -38, false}, {302080, 780800, 0, 236, false}, {604160, 1000000, 0, 472, true}}},
      {"no audio", 0, {0}, {}},
      {"empty cut list starts at 0", 1000, {}, {{0, 1000, 48640, -38, true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_windows(c.n, c.cuts, 478720, 302080, 48640), c.windows) << c.name;
  }
}

TEST(WindowPlanning, HardCutWindowsOverlapByTheThreeMargins) {
  const auto a = constant(4800000);
  const auto cuts = plan_cuts(a, kPlanConfig);
  const auto windows = build_windows(a.size(), cuts, 478720, 302080, 48640);
  for (std::size_t i = 1; i + 1 < windows.size(); ++i) {
    EXPECT_EQ(windows[i - 1].end - windows[i].start, 176640U) << i;
  }
}

TEST(QuietCut, SearchTable) {
  struct Case {
    std::string name;
    std::vector<float> audio;
    std::size_t target;
    std::size_t radius;
    std::size_t lo;
    std::size_t hi;
    std::size_t pos;
    float min_energy;
    float median;
  };
  std::vector<float> ramp(12800);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<float>(i / 1280) * 0.1F;  // frame k has amplitude 0.1 k
  }
  std::vector<float> end_quiet(12000, 0.5F);
  std::fill(end_quiet.end() - 500, end_quiet.end(), 0.0F);
  const float kMax = std::numeric_limits<float>::max();
  const std::vector<Case> cases{
      // boundary k mixes frames k-1 and k: energy ((0.1(k-1))^2 + (0.1k)^2) / 2
      {"quietest is the lowest boundary", ramp, 5, 3, 0, 12800, 2 * 1280, 0.025F, 0.205F},
      {"even count: the upper median", ramp, 5, 3, 2 * 1280, 12800, 3 * 1280, 0.065F, 0.305F},
      {"bounds exclude lo and include hi", ramp, 5, 3, 2 * 1280, 3 * 1280, 3 * 1280, 0.065F, 0.065F},
      {"no candidate: the default position", ramp, 5, 3, 9 * 1280, 12800, 10 * 1280, kMax, 0.0F},
      {"default is at least lo plus a hop", ramp, 1, 0, 4 * 1280, 12800, 5 * 1280, kMax, 0.0F},
      {"default is at most hi", ramp, 8, 0, 0, 3000, 3000, kMax, 0.0F},
      // candidates stop at (length - 1) / 1280 = 9; boundary 9 averages [10240, 12000) only
      {"energy window shortened at the end", end_quiet, 9, 1, 0, 12800, 9 * 1280, 0.25F * 1260 / 1760,
       0.25F * 2540 / 2560},
      {"empty audio", {}, 3, 2, 0, 100000, 3840, kMax, 0.0F},
  };
  for (const Case& c : cases) {
    const QuietCut q = find_quiet_cut(c.audio, c.target, c.radius, c.lo, c.hi);
    EXPECT_EQ(q.pos, c.pos) << c.name;
    // sums of 2560 squares in 32-bit floats: a few parts in 10^5 of rounding
    EXPECT_NEAR(q.min_energy, c.min_energy, c.min_energy * 1e-4F) << c.name;
    EXPECT_NEAR(q.median_energy, c.median, c.median * 1e-4F) << c.name;
  }
}

TEST(QuietCut, EarliestOfEqualEnergies) {
  std::vector<float> a(20 * 1280, 0.2F);
  // boundaries 4..7 (3 is excluded by lo), all equally loud
  const QuietCut q = find_quiet_cut(a, 5, 2, 3 * 1280, 7 * 1280);
  EXPECT_EQ(q.pos, 4U * 1280);
  EXPECT_NEAR(q.median_energy, 0.04F, 1e-5F);
}

}  // namespace
}  // namespace sorvel
