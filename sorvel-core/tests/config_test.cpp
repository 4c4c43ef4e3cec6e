#include "sorvel/config.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(EngineConfig::with_window_threads(0).window_threads, 1U);
}

TEST(EngineConfig, SecondsBecomeTruncatedSampleCounts) {
    struct Case {
        double seconds;
        std::size_t samples;
    };
    for (const Case& c : {Case{3.04, 48640}, Case{6.0, 96000}, Case{2.0, 32000}, Case{1.5, 24000},
                          Case{0.00009, 1}, Case{0.00001, 0}, Case{-1.0, 0}, Case{0.0, 0}}) {
        EXPECT_EQ(seconds_to_samples(c.seconds), c.samples) << c.seconds;
    }
}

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
    auto caught = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return panic_message(std::current_exception());
        }
        return std::string("not thrown");
    };
    EXPECT_EQ(caught([] { throw "borrowed"; }), "borrowed");
    EXPECT_EQ(caught([] { throw std::string("owned"); }), "owned");
    EXPECT_EQ(caught([] { throw std::runtime_error("from an exception"); }), "from an exception");
    EXPECT_EQ(caught([] { throw 42; }), "unknown panic");
    EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

}  // namespace
}  // namespace sorvel
