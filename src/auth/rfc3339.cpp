/*
 * Converts between RFC 3339 text and UTC seconds since the epoch with nanoseconds. parse_rfc3339
 * moves a Reader from left to right, and the two macros return the first syntax error at once; the
 * ranges of date and time are checked after all the text is read. The input's offset is applied
 * and then forgotten, so format_rfc3339_utc writes "+00:00" whatever offset was parsed.
 */
#include "auth/session.hpp"

#include <fmt/format.h>

namespace nuvek::auth {
namespace {

using namespace std::chrono;

// A forward cursor over text it does not own, so the text must outlive it. Positions count from
// zero inside and from one in error messages.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  std::optional<char> peek() const { return done() ? std::nullopt : std::optional<char>(text_[pos_]); }
  // Does not check for the end, so call it only after peek has returned a character. Past the end,
  // done would no longer become true.
  void skip() { ++pos_; }

  // Exactly `n` decimal digits.
  std::expected<int, std::string> digits(int n) {
    // Callers ask for at most four digits, so the value cannot overflow an int. On an error the
    // cursor stays at the offending character.
    int value = 0;
    for (int i = 0; i < n; ++i) {
      if (done()) return std::unexpected(std::string("premature end of input"));
      char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(fmt::format("expected a digit at position {}", pos_ + 1));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // The argument is a set and not a sequence: "Tt " accepts any one of its three characters.
  std::expected<void, std::string> expect(std::string_view allowed) {
    if (done()) return std::unexpected(std::string("premature end of input"));
    if (allowed.find(text_[pos_]) == std::string_view::npos)
      return std::unexpected(fmt::format("unexpected character at position {}", pos_ + 1));
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expands to several statements because the variable has to live on in the enclosing scope, so it
// cannot be the body of an if without braces. The expression is evaluated once.
#define NUVEK_TRY(var, expr)                             \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  [[maybe_unused]] auto var = *var##_r

#define NUVEK_TRY_VOID(expr)                     \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

UtcTime UtcTime::from(system_clock::time_point t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down keeps the nanoseconds between 0 and 999999999 for times before the epoch as
  // well: a quarter second before it gives -1 seconds and 750000000 nanoseconds. Truncation would
  // leave a negative rest that does not fit the unsigned field.
  auto s = floor<std::chrono::seconds>(ns);
  return {static_cast<std::int64_t>(s.time_since_epoch().count()), static_cast<std::uint32_t>((ns - s).count())};
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Reader in(text);
  NUVEK_TRY(y, in.digits(4));
  NUVEK_TRY_VOID(in.expect("-"));
  NUVEK_TRY(mo, in.digits(2));
  NUVEK_TRY_VOID(in.expect("-"));
  NUVEK_TRY(d, in.digits(2));
  NUVEK_TRY_VOID(in.expect("Tt "));
  NUVEK_TRY(h, in.digits(2));
  NUVEK_TRY_VOID(in.expect(":"));
  NUVEK_TRY(mi, in.digits(2));
  NUVEK_TRY_VOID(in.expect(":"));
  NUVEK_TRY(s, in.digits(2));

  std::uint32_t nanos = 0;
  if (in.peek() == '.') {
    in.skip();
    int count = 0;
    while (in.peek() && *in.peek() >= '0' && *in.peek() <= '9') {
      // Digits beyond the ninth are below a nanosecond: read and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(*in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0)
      return std::unexpected(in.done() ? std::string("premature end of input")
                                       : fmt::format("expected a digit at position {}", in.pos() + 1));
    // Scales a short fraction up to nanoseconds: ".5" gives count = 1 and 5, which eight rounds
    // turn into 500000000. With nine or more digits the loop does not run.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (in.done()) return std::unexpected(std::string("premature end of input: no UTC offset"));
  char z = *in.peek();
  if (z == 'Z' || z == 'z') {
    in.skip();
  } else if (z == '+' || z == '-') {
    in.skip();
    NUVEK_TRY(oh, in.digits(2));
    NUVEK_TRY_VOID(in.expect(":"));
    NUVEK_TRY(om, in.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(std::string("offset out of range"));
    // The offset says how far local time is ahead of UTC and is subtracted below: "+02:00" gives
    // 120, so 12:00 becomes 10:00 UTC, and "-05:30" gives -330.
    offset_minutes = (z == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return std::unexpected(fmt::format("unexpected character at position {}", in.pos() + 1));
  }
  if (!in.done()) return std::unexpected(fmt::format("trailing input at position {}", in.pos() + 1));

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses dates the calendar lacks, such as 2023-02-29, before sys_days would turn them into
  // some other day.
  if (!date.ok()) return std::unexpected(std::string("date out of range"));
  // A leap second (":60") is accepted as RFC 3339 allows, and lands on the next second.
  if (h > 23 || mi > 59 || s > 60) return std::unexpected(std::string("time out of range"));
  auto local = sys_days(date) + hours(h) + minutes(mi) + std::chrono::seconds(s);
  auto utc = local - minutes(offset_minutes);
  return UtcTime{static_cast<std::int64_t>(utc.time_since_epoch().count()), nanos};
}

std::string format_rfc3339_utc(UtcTime t) {
  sys_seconds at{std::chrono::seconds(t.seconds)};
  // Rounding down keeps the time of day from going negative: -1 seconds gives 1969-12-31 and
  // 23:59:59.
  auto day_start = floor<days>(at);
  year_month_day date{day_start};
  hh_mm_ss<std::chrono::seconds> tod{at - day_start};
  int y = static_cast<int>(date.year());
  // Years outside four digits get a sign, as in "+12345" or "-0005", where the width of five
  // includes the sign. parse_rfc3339 expects a digit first and does not read these forms back.
  std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  out +=
      fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (t.nanos != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
    // 250000 gives ".000250" and 1500 gives ".000001500".
    if (t.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", t.nanos / 1'000);
    else
      out += fmt::format(".{:09}", t.nanos);
  }
  out += "+00:00";
  return out;
}

}  // namespace nuvek::auth
