// Small helpers of the engine: text measures, time stamps and identifiers.
#pragma once

#include "log/log.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::engine::detail {

// White-space-separated words; an ill-formed byte counts as a (non-space) character.
uint64_t count_words(std::string_view text);
// Unicode scalar values (bytes that do not continue a UTF-8 sequence).
uint64_t count_chars(std::string_view text);
// RFC 3339 in UTC as the rest of the system writes it: "2026-12-16T01:02:03.456+00:00", the fraction with 0, 3, 6
// or 9 digits, as few as the instant needs.
std::string rfc3339(std::chrono::system_clock::time_point t);
// A finite non-negative value × 1000, rounded down and saturated into 64 bits; NaN gives 0.
uint64_t seconds_to_ms_saturating(double seconds);

// `log::write` with a field list assembled at run time (at most 16 fields; the rest are dropped).
void write_log_fields(log::Level level, std::string_view target, std::string_view message,
                      const std::vector<log::Field>& fields);

}  // namespace nuvek::engine::detail
