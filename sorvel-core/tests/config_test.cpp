/*
 * Pins the default engine settings, the texts of refused settings and errors, the conversion of
 * seconds to samples and the text taken from a caught exception. The tests with a Case table run
 * each row by itself and compare exact strings or counts, so a changed default or wording shows up
 * here.
 */
#include "sorvel/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace sorvel {
namespace {

TEST(EngineConfig, HoldsTheFixedSettings) {
  const EngineConfig c = EngineConfig::with_window_threads(2);
  EXPECT_EQ(c.durations, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(c.tail_max_steps, 10U);
  EXPECT_EQ(c.max_emissions, 150U);
  EXPECT_EQ(c.tail_blank_patience, 5U);
  EXPECT_EQ(c.blank_id, 8192U);
  EXPECT_DOUBLE_EQ(c.left_context_s, 3.04);
  EXPECT_DOUBLE_EQ(c.right_context_s, 6.0);
  EXPECT_DOUBLE_EQ(c.merge_overlap_s, 2.0);
  EXPECT_DOUBLE_EQ(c.seam_gap_s, 1.5);
  EXPECT_EQ(c.window_threads, 2U);
  EXPECT_FLOAT_EQ(c.repick_threshold, 0.8F);
  EXPECT_TRUE(c.seam_repair);
  // A request for zero threads is raised to one by the factory, not refused.
  EXPECT_EQ(EngineConfig::with_window_threads(0).window_threads, 1U);
}

// Each row changes a fresh default configuration, so a refusal comes from that row's change alone.
TEST(EngineConfig, ValidateNamesTheFirstSettingItRefuses) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(EngineConfig&);
    std::string refused;  // "" when the settings are accepted
  };
  const Case cases[] = {
      {"the defaults", [](EngineConfig&) {}, ""},
      {"no thread counts",
       [](EngineConfig& c) {
         // Zero thread counts pass validation even when set directly; decode_windows turns zero
         // window threads into one worker.
         c.intra_op_threads = 0;
         c.window_threads = 0;
       },
       ""},
      {"no contexts, overlap or gap",
       [](EngineConfig& c) { c.left_context_s = c.right_context_s = c.merge_overlap_s = c.seam_gap_s = 0.0; }, ""},
      {"a threshold of one", [](EngineConfig& c) { c.repick_threshold = 1.0F; }, ""},
      {"a threshold of zero", [](EngineConfig& c) { c.repick_threshold = 0.0F; }, ""},
      {"no durations", [](EngineConfig& c) { c.durations.clear(); },
       "durations is empty: the joint's duration index has nothing to point at"},
      {"a negative left context", [](EngineConfig& c) { c.left_context_s = -1.0; },
       "left_context_s is -1, expected seconds >= 0"},
      {"an endless right context", [](EngineConfig& c) { c.right_context_s = std::numeric_limits<double>::infinity(); },
       "right_context_s is inf, expected seconds >= 0"},
      {"a seam gap that is not a number",
       [](EngineConfig& c) { c.seam_gap_s = std::numeric_limits<double>::quiet_NaN(); },
       "seam_gap_s is nan, expected seconds >= 0"},
      {"margins as long as a window",
       [](EngineConfig& c) {
         // The default overlap of 2 s is left in place and completes the sum: 10 + 18 + 2 = 30 s,
         // just over the 29.92 s window.
         c.left_context_s = 10.0;
         c.right_context_s = 18.0;
       },
       "left_context_s + right_context_s + merge_overlap_s is 30 s, which leaves nothing of a 29.92 s window"},
      {"a threshold above one", [](EngineConfig& c) { c.repick_threshold = 1.5F; },
       "repick_threshold is 1.5, expected a probability in [0, 1]"},
      {"a threshold below zero", [](EngineConfig& c) { c.repick_threshold = -0.25F; },
       "repick_threshold is -0.25, expected a probability in [0, 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config;
    c.change(config);
    auto valid = config.validate();
    if (c.refused.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on an accepted configuration.
      EXPECT_TRUE(valid.has_value()) << valid.error().display();
      continue;
    }
    // ASSERT leaves the test at this point, because error() must not be called on a result that
    // holds a value.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().kind(), TranscribeError::Kind::InvalidConfig);
    EXPECT_EQ(valid.error().display(), "invalid configuration: " + c.refused);
  }
}

// The rows imply 16000 samples per second: 3.04 s gives 48640. Fractions are cut off, not rounded,
// so 0.00009 s is 1.44 samples and gives 1, while 0.00001 s is 0.16 and gives 0. Negative seconds
// give 0 instead of wrapping to a huge unsigned count.
TEST(EngineConfig, SecondsBecomeTruncatedSampleCounts) {
  struct Case {
    double seconds;
    std::size_t samples;
  };
  for (const Case& c : {Case{3.04, 48640}, Case{6.0, 96000}, Case{2.0, 32000}, Case{1.5, 24000}, Case{0.00009, 1},
                        Case{0.00001, 0}, Case{-1.0, 0}, Case{0.0, 0}}) {
    EXPECT_EQ(seconds_to_samples(c.seconds), c.samples) << c.seconds;
  }
}

// Each kind puts its own prefix before the detail. The too-short error takes a number and adds the
// unit itself.
TEST(TranscribeError, DisplayTexts) {
  struct Case {
    TranscribeError error;
    std::string display;
  };
  for (const Case& c : {Case{TranscribeError::model_load("missing x"), "model load: missing x"},
                        Case{TranscribeError::audio_too_short(4799), "audio too short: 4799 samples"},
                        Case{TranscribeError::invalid_audio("non-finite sample"), "invalid audio: non-finite sample"},
                        Case{TranscribeError::inference("joint: boom"), "inference: joint: boom"},
                        Case{TranscribeError::shape("output `x` is empty"), "shape: output `x` is empty"}}) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(PanicMessage, TextOfStringPayloadsOnly) {
  // Throws and catches for real, because std::current_exception() returns a payload only while an
  // exception is being handled.
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return panic_message(std::current_exception());
    }
    // Reached only if the thrower returns normally; the text differs from every expected one, so
    // such a case would fail.
    return std::string("not thrown");
  };
  EXPECT_EQ(caught([] { throw "borrowed"; }), "borrowed");
  EXPECT_EQ(caught([] { throw std::string("owned"); }), "owned");
  EXPECT_EQ(caught([] { throw std::runtime_error("from an exception"); }), "from an exception");
  // An int carries no text, so the fallback appears. A null pointer gives the same fallback, which
  // lets transcribe_single_window pass its stored exception without testing it.
  EXPECT_EQ(caught([] { throw 42; }), "unknown panic");
  EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

}  // namespace
}  // namespace sorvel
