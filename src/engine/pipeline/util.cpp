#include "engine/pipeline/util.hpp"

#include "auth/session.hpp"
#include "strings/white_space.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace nuvek::engine::detail {
namespace {

// Decodes one code point at `i` and advances; an ill-formed byte counts as one (non-space) character.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (!strings::is_white_space(next_code_point(text, i))) return false;
  return true;
}

uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    bool space = strings::is_white_space(next_code_point(text, i));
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

constexpr auto kWriters = make_writers(std::make_index_sequence<17>{});

}  // namespace

void write_log_fields(log::Level level, std::string_view target, std::string_view message,
                      const std::vector<log::Field>& fields) {
  kWriters[std::min(fields.size(), kWriters.size() - 1)](level, target, message, fields);
}

}  // namespace nuvek::engine::detail
