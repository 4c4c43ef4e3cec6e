/*
 * Measures text, turns times and durations into log-ready values, and hands field lists of
 * run-time length to the logger. The helpers keep no state between calls, so they can be used in
 * any order. The two counters read the same UTF-8 text differently: "one  two", with two blanks,
 * is two words but eight characters.
 */
#include "engine/pipeline/util_internal.hpp"

#include "auth/session.hpp"
#include "strings/utf8.hpp"
#include "strings/white_space.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace nuvek::engine::detail {

uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    // The decoder moves i forward itself, so the loop has no step of its own.
    const auto c = strings::decode_utf8(text, i);
    const bool space = c && strings::is_white_space(*c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

uint64_t count_chars(std::string_view text) {
  uint64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return auth::format_rfc3339_utc(auth::UtcTime::from(t));
}

uint64_t seconds_to_ms_saturating(double seconds) {
  double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // The 64-bit maximum rounds up to 2^64 as a double, so >= stops every value whose cast below
  // would be undefined.
  if (ms >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

namespace {

using FieldWriter = void (*)(log::Level, std::string_view, std::string_view, const std::vector<log::Field>&);

template <size_t... I>
void write_exact(log::Level level, std::string_view target, std::string_view message, const std::vector<log::Field>& f,
                 std::index_sequence<I...>) {
  log::write(level, target, message, {f[I]...});
}

template <size_t... N>
constexpr std::array<FieldWriter, sizeof...(N)> make_writers(std::index_sequence<N...>) {
  return {[](log::Level level, std::string_view target, std::string_view message, const std::vector<log::Field>& f) {
    write_exact(level, target, message, f, std::make_index_sequence<N>{});
  }...};
}

// Entry N passes exactly N fields, because the braced list in write_exact has its length fixed at
// compile time; 17 entries cover 0 to 16.
constexpr auto kWriters = make_writers(std::make_index_sequence<17>{});

}  // namespace

void write_log_fields(log::Level level, std::string_view target, std::string_view message,
                      const std::vector<log::Field>& fields) {
  // The clamp keeps the index inside the table: 20 fields pick entry 16, which writes the first
  // 16.
  kWriters[std::min(fields.size(), kWriters.size() - 1)](level, target, message, fields);
}

}  // namespace nuvek::engine::detail
