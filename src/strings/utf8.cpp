#include "strings/utf8.hpp"

namespace nuvek::strings {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of the repair of a peer's text at `i`: how many of its bytes the step takes, and what shows for them:
// a well-formed character as it is, a maximal ill-formed subpart as one U+FFFD.
struct LossyStep {
  std::size_t length;
  std::string_view shown;
};

LossyStep lossy_step(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, s.substr(i, 1)};
  // The length of the sequence and the range allowed for its second byte (the later ones are 80..BF).
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  if (len == 0) return {1, kReplacement};
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  // A well-formed prefix of a sequence counts as one ill-formed subpart.
  return {k, k == len ? s.substr(i, len) : kReplacement};
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

std::string utf8_head(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < max_chars && i < s.size(); ++chars) {
    const std::size_t start = i;
    if (decode_utf8(s, i))
      out.append(s.substr(start, i - start));
    else
      out += kReplacement;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string bound_peer_text(std::string_view text, std::size_t limit) {
  // Repaired as it is walked, by the same rule as every other peer's text (one U+FFFD per maximal ill-formed
  // subpart), so the cut only ever falls between whole characters; the marker counts what is left of the text as
  // the peer sent it.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const LossyStep step = lossy_step(text, i);
    if (out.size() + step.shown.size() > limit) break;
    out += step.shown;
    i += step.length;
  }
  if (i == text.size()) return out;
  return out + " \xE2\x80\xA6 [" + std::to_string(text.size() - i) + " more bytes]";
}

bool valid_utf8(std::string_view s) { return utf16_units(s).has_value(); }

std::optional<std::size_t> utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = decode_utf8(s, i);
    if (!cp) return std::nullopt;
    units += *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const LossyStep step = lossy_step(s, i);
    out += step.shown;
    i += step.length;
  }
  return out;
}

}  // namespace nuvek::strings
