/*
 * Builds and checks the engine's settings, converts between their units, and turns errors and
 * caught exceptions into text. Validation stops at the first setting it refuses and returns an
 * error naming it, whose display text gets a prefix for its kind. The range checks on the spans
 * come before the window geometry is derived, so the geometry only sees finite, non-negative
 * seconds. Nothing here keeps state between calls.
 */
#include "sorvel/config.hpp"

#include "plan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace sorvel {

EngineConfig EngineConfig::with_window_threads(std::size_t window_threads) {
  EngineConfig config;
  config.window_threads = std::max<std::size_t>(window_threads, 1);
  return config;
}

namespace {

/// The shortest text that reads back as the same double ("3.04", "-1", "nan").
std::string number_text(double value) {
  // The shortest form of a double needs at most 24 characters, so 32 leave room.
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

}  // namespace

std::expected<void, TranscribeError> EngineConfig::validate() const {
  auto refuse = [](std::string why) { return std::unexpected(TranscribeError::invalid_config(std::move(why))); };
  if (durations.empty()) {
    return refuse("durations is empty: the joint's duration index has nothing to point at");
  }
  const std::array<std::pair<std::string_view, double>, 4> spans{{{"left_context_s", left_context_s},
                                                                  {"right_context_s", right_context_s},
                                                                  {"merge_overlap_s", merge_overlap_s},
                                                                  {"seam_gap_s", seam_gap_s}}};
  for (const auto& [name, seconds] : spans) {
    // NaN compares false with everything, so the sign test alone would let it through.
    if (!std::isfinite(seconds) || seconds < 0.0) {
      return refuse(std::string(name) + " is " + number_text(seconds) + ", expected seconds >= 0");
    }
  }
  // Each window but the first advances by what its contexts and the merge overlap leave of it; with nothing
  // left the windows would advance by one hop at a time.
  const PlanGeometry geometry = PlanGeometry::from(*this);
  // Equality is refused too: a margin as long as the window leaves no advance.
  if (geometry.margin >= geometry.window) {
    return refuse("left_context_s + right_context_s + merge_overlap_s is " +
                  number_text(left_context_s + right_context_s + merge_overlap_s) + " s, which leaves nothing of a " +
                  number_text(static_cast<double>(geometry.window) / kSampleRate) + " s window");
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused.
  if (!(repick_threshold >= 0.0F && repick_threshold <= 1.0F)) {
    return refuse("repick_threshold is " + number_text(repick_threshold) + ", expected a probability in [0, 1]");
  }
  return {};
}

std::size_t default_intra_op_threads(std::size_t hardware_threads) {
  const std::size_t n = hardware_threads == 0 ? 1 : hardware_threads;
  // Halving rounds down, so 1 gives 0 and is raised to 1; 6 gives 3, and 16 gives 8, cut to 4.
  return std::clamp<std::size_t>(n / 2, 1, 4);
}

std::size_t seconds_to_samples(double seconds) {
  // A part of a sample is dropped: 0.0001 s is 1.6 samples and becomes 1.
  const double samples = std::trunc(seconds * static_cast<double>(kSampleRate));
  if (!(samples > 0.0)) {
    return 0;  // negative, zero or NaN
  }
  // Casting a double beyond the integer's range is undefined, so such values, infinity included,
  // are capped first.
  if (samples >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(samples);
}

std::string TranscribeError::display() const {
  switch (kind_) {
    case Kind::ModelLoad: return "model load: " + text_;
    case Kind::AudioTooShort: return "audio too short: " + std::to_string(samples_) + " samples";
    case Kind::InvalidAudio: return "invalid audio: " + text_;
    case Kind::Inference: return "inference: " + text_;
    case Kind::Shape: return "shape: " + text_;
    case Kind::InvalidConfig: return "invalid configuration: " + text_;
  }
  return text_;
}

std::string panic_message(const std::exception_ptr& payload) {
  // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
  if (!payload) {
    return "unknown panic";
  }
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, and a thrown C string may be null.
    return s != nullptr ? std::string(s) : std::string("unknown panic");
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace sorvel
