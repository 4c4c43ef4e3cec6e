// The JSON text reader's values: strings with their escapes, numbers, literals, arrays and objects, and the
// position of a message in lines and columns.
#include "workflows/json_text_internal.hpp"

#include "strings/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace nuvek::workflows::json_text {

// Turns a byte offset into a line and column, both counted from 1. Columns count code points:
// UTF-8 continuation bytes are left out, so in ["é" x the x is at column 6, where counting bytes
// would give 7.
std::string Text::located(const Failure& f) const {
  // The clamp keeps both loops inside the text when a failure lies at or beyond its end.
  size_t at = std::min(f.at, s_.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at; ++i)
    if (s_[i] == '\n') ++line, line_start = i + 1;
  size_t column = 1;
  for (size_t i = line_start; i < at; ++i)
    if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) ++column;
  return fmt::format("{} at line {} column {}", f.message, line, column);
}

Got<Json> Text::value(int depth) {
  skip_space();
  // Bounds the recursion, and with it the stack, on deeply nested input. Arrays and objects pass
  // depth + 1 to their elements, so nesting counts and the number of siblings does not.
  if (depth > kMaxDepth) return syntax("recursion limit exceeded");
  Got<Json> got;
  switch (peek()) {
    case kEnd: return syntax("EOF while parsing a value");
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      got = Json(std::move(*s));
      break;
    }
    case '{': got = object(depth); break;
    case '[': got = array(depth); break;
    case 't': got = literal("true", Json(true)); break;
    case 'f': got = literal("false", Json(false)); break;
    case 'n': got = literal("null", Json(nullptr)); break;
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
        got = number();
      else
        return syntax("expected value");
  }
  // Moves only after a complete value, so after a failure it still marks the end of the last value
  // or string that was read whole.
  if (got) last_end_ = pos_;
  return got;
}

Got<std::string> Text::string() {
  // The caller must already be at the opening quote; it is skipped without a check.
  advance();
  std::string out;
  while (true) {
    int c = peek();
    if (c == kEnd) return syntax("EOF while parsing a string");
    if (c == '"') {
      advance();
      last_end_ = pos_;
      return out;
    }
    if (c == '\\') {
      advance();
      if (auto e = escape(out); !e) return std::unexpected(e.error());
      continue;
    }
    if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      out += static_cast<char>(c);
      advance();
      continue;
    }
    // Decoding advances a copy of the position, so a malformed sequence is reported at its first
    // byte. A valid one is copied byte for byte.
    size_t next = pos_;
    if (!strings::decode_utf8(s_, next)) return syntax("invalid unicode code point");
    out.append(s_.substr(pos_, next - pos_));
    pos_ = next;
  }
}

Got<Json> Text::object(int depth) {
  Json out = Json::object();
  // The callback has to consume exactly one value, the one that belongs to the key. Storing is by
  // assignment, so a repeated key that got this far would replace the earlier value.
  auto done = members([&](const std::string& key) -> Got<void> {
    auto v = value(depth + 1);
    if (!v) return std::unexpected(v.error());
    out[key] = std::move(*v);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Got<Json> Text::array(int depth) {
  advance();  // '['
  Json out = Json::array();
  skip_space();
  if (peek() == ']') {
    advance();
    return out;
  }
  while (true) {
    auto v = value(depth + 1);
    if (!v) return v;
    out.push_back(std::move(*v));
    skip_space();
    switch (peek()) {
      case ',':
        advance();
        skip_space();
        // Checked here to give [1,] its own message; left to value() it would read "expected
        // value", as [,1] does.
        if (peek() == ']') return syntax("trailing comma");
        break;
      case ']': advance(); return out;
      case kEnd: return syntax("EOF while parsing a list");
      default: return syntax("expected `,` or `]`");
    }
  }
}

// Only the word's own letters are consumed. "nul" at the end of the text is an EOF error and
// "nulx" an ident error, while in [truex] the x is left over and the array refuses it.
Got<Json> Text::literal(std::string_view word, Json value) {
  for (char c : word) {
    if (peek() == kEnd) return syntax("EOF while parsing a value");
    if (peek() != c) return syntax("expected ident");
    advance();
  }
  return value;
}

Got<Json> Text::number() {
  size_t start = pos_;
  // Consumes a run of digits and tells whether there was at least one, which is how "-", "1." and
  // "1e" are refused.
  auto digits = [&] {
    size_t from = pos_;
    while (peek() >= '0' && peek() <= '9') advance();
    return pos_ > from;
  };
  if (peek() == '-') advance();
  // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
  if (peek() == '0') {
    advance();
    if (peek() >= '0' && peek() <= '9') return syntax("invalid number");
  } else if (!digits()) {
    return syntax("invalid number");
  }
  bool integer = true;
  bool negative_exponent = false;
  if (peek() == '.') {
    advance();
    if (!digits()) return syntax("invalid number");
    integer = false;
  }
  if (peek() == 'e' || peek() == 'E') {
    advance();
    if (peek() == '+' || peek() == '-') {
      negative_exponent = peek() == '-';
      advance();
    }
    if (!digits()) return syntax("invalid number");
    integer = false;
  }
  std::string_view text = s_.substr(start, pos_ - start);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // The narrowest type is tried first, so whole numbers stay exact where possible:
  // 9223372036854775808 does not fit int64_t and becomes uint64_t, while 18446744073709551616 fits
  // neither and falls through to double. "-0" becomes the integer 0.
  if (integer) {
    int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return Json(i);
    uint64_t u = 0;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return Json(u);
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero; too large is refused.
    bool tiny = negative_exponent || (text.substr(text[0] == '-' ? 1 : 0, 2) == "0.");
    // The failure is built with start because pos_ has already moved past the number.
    if (!tiny) return std::unexpected(Failure{"number out of range", start});
    // The sign survives: -1e-400 gives -0.0.
    d = text[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return std::unexpected(Failure{"number out of range", start});
  }
  return Json(d);
}

// The backslash has been consumed by string(); this reads what follows it and appends the decoded
// character to out.
Got<void> Text::escape(std::string& out) {
  int c = peek();
  if (c == kEnd) return syntax("EOF while parsing a string");
  advance();
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    // Steps back so that the error points at the offending character and not at the one after it.
    default: --pos_; return syntax("invalid escape");
  }
  auto unit = hex4();
  if (!unit) return std::unexpected(unit.error());
  char32_t cp = *unit;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // At the end of the text substr gives an empty view, so a pair that is cut off fails this
    // comparison as well.
    if (s_.substr(pos_, 2) != "\\u") return syntax("lone leading surrogate in hex escape");
    pos_ += 2;
    auto low = hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  strings::append_utf8(out, cp);
  return {};
}

// Reads exactly four digits in either case, so the result is at most 0xFFFF; "00e9" gives 0xE9.
// The position moves only past accepted digits, so an error points at the bad one.
Got<char32_t> Text::hex4() {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = peek();
    if (c == kEnd) return syntax("EOF while parsing a string");
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return syntax("invalid escape");
    v = v * 16 + static_cast<char32_t>(d);
    advance();
  }
  return v;
}

}  // namespace nuvek::workflows::json_text
