// The distances of fuzzy dictionary matching and the Soundex code that earns a variant its bonus: the plain
// Levenshtein distance over grapheme clusters, and the banded one over clusters already coded as integers, which
// gives up as soon as the distance passes a cap.
#include "text/fuzzy_matcher_internal.hpp"

#include "strings/ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/unicode_internal.hpp"

namespace nuvek::text {

namespace {

void grapheme_views(std::string_view s, std::vector<std::string_view>& out) {
  std::vector<std::uint32_t> b;
  uni::grapheme_bounds(s, b);
  out.clear();
  for (std::size_t i = 0; i + 1 < b.size(); ++i) out.push_back(s.substr(b[i], b[i + 1] - b[i]));
}

}  // namespace

std::string soundex(std::string_view ascii) {
  auto digit = [](char c) -> char {
    switch (c) {
      case 'B':
      case 'F':
      case 'P':
      case 'V': return '1';
      case 'C':
      case 'G':
      case 'J':
      case 'K':
      case 'Q':
      case 'S':
      case 'X':
      case 'Z': return '2';
      case 'D':
      case 'T': return '3';
      case 'L': return '4';
      case 'M':
      case 'N': return '5';
      case 'R': return '6';
      default: return 0;
    }
  };
  std::string code;
  if (ascii.empty()) return "0000";
  const char first = strings::ascii_upper(ascii[0]);
  code.push_back(first);
  char prev = digit(first);
  for (std::size_t i = 1; i < ascii.size() && code.size() < 4; ++i) {
    const char c = strings::ascii_upper(ascii[i]);
    if (c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y') {
      prev = 0;
    } else if (c == 'H' || c == 'W') {
      // skipped: the previous digit carries over
    } else if (const char d = digit(c); d != 0) {
      if (d != prev) code.push_back(d);
      prev = d;
    } else {
      prev = 0;
    }
  }
  while (code.size() < 4) code.push_back('0');
  return code;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::string_view> ca, cb;
  grapheme_views(a, ca);
  grapheme_views(b, cb);
  if (ca.empty()) return cb.size();
  if (cb.empty()) return ca.size();
  std::vector<std::size_t> prev(cb.size() + 1), cur(cb.size() + 1);
  for (std::size_t j = 0; j <= cb.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ca.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= cb.size(); ++j) {
      const std::size_t cost = ca[i - 1] == cb[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j - 1] + cost, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return prev[cb.size()];
}

std::size_t bounded_edit_distance(const std::uint64_t* a, std::size_t n, const std::uint64_t* b, std::size_t m,
                                  std::size_t cap) {
  if (n > m) {
    std::swap(a, b);
    std::swap(n, m);
  }
  const std::size_t over = cap + 1;
  if (m - n > cap) return over;
  if (n == 0) return m;
  thread_local std::vector<std::size_t> prev_buf, cur_buf;
  prev_buf.assign(m + 2, over);
  cur_buf.assign(m + 2, over);
  std::size_t* prev = prev_buf.data();
  std::size_t* cur = cur_buf.data();
  for (std::size_t j = 0; j <= m && j <= cap; ++j) prev[j] = j;
  // Only cells within `cap` of the diagonal can lie on a path of cost at most `cap`.
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > cap ? i - cap : 1;
    const std::size_t hi = std::min(m, i + cap);
    cur[lo - 1] = (lo == 1 && i <= cap) ? i : over;
    std::size_t row_min = cur[lo - 1];
    const std::uint64_t ai = a[i - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      std::size_t v = prev[j - 1] + (ai == b[j - 1] ? 0 : 1);
      v = std::min(v, prev[j] + 1);
      v = std::min(v, cur[j - 1] + 1);
      v = std::min(v, over);
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (hi < m) cur[hi + 1] = over;
    if (row_min > cap) return over;  // every later row is at least as large
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace nuvek::text
