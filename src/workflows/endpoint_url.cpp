// Whether a typed text is an acceptable custom-endpoint address. Only the parts of the WHATWG URL parser that can
// fail for an https URL are followed: the scheme, the authority (host and port) and the host's own parsers
// (IPv6, IPv4, domain to ASCII). The path, query and fragment of an https URL never make it fail.
#include "workflows/custom_endpoints.hpp"

#include "strings/ascii.hpp"
#include "strings/percent.hpp"
#include "strings/white_space.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace nuvek::workflows {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The WHATWG IPv6 parser, as a yes or no.
bool valid_ipv6(std::string_view in) {
  std::array<uint32_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return false;
      p -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return false;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          uint32_t digit = static_cast<uint32_t>(at(p) - '0');
          if (!v4)
            v4 = digit;
          else if (*v4 == 0)
            return false;
          else
            v4 = *v4 * 10 + digit;
          if (*v4 > 255) return false;
          ++p;
        }
        address[piece] = address[piece] * 0x100 + *v4;
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = value;
    ++piece;
  }
  return compress.has_value() || piece == 8;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix); none when it is not
// a number. Values past 2^32 are clamped (they fail the range check either way).
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    if (d < 0) return std::nullopt;
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d), uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  return numbers.back() < (uint64_t{1} << (8 * (5 - numbers.size())));
}

bool forbidden_domain_code_point(unsigned char c) {
  if (is_control(c)) return true;
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%': return true;
    default: return false;
  }
}

// UTS #46 ToASCII as the URL standard asks for it (non-transitional, joiners and bidi checked, hyphens and DNS
// lengths not); an ASCII host without "xn--" labels only needs lower-casing.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split_dots(domain))
    punycode = punycode || (label.size() >= 4 && strings::ascii_iequals(label.substr(0, 4), "xn--"));
  if (ascii && !punycode) return strings::ascii_lower(domain);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status), &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t kTolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kTolerated) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// The host parser of a special URL: the bracketed IPv6 form, or a domain that may turn out to be IPv4.
bool valid_host(std::string_view host) {
  if (host.starts_with('['))
    return host.size() >= 2 && host.ends_with(']') && valid_ipv6(host.substr(1, host.size() - 2));
  auto ascii = domain_to_ascii(strings::percent_decode(host));
  if (!ascii || ascii->empty()) return false;
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return false;
  if (ends_in_a_number(*ascii)) return valid_ipv4(*ascii);
  return true;
}

// host[:port] of an authority without user information.
bool valid_host_and_port(std::string_view authority) {
  bool in_brackets = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return false;
    }
  }
  return valid_host(host);
}

}  // namespace

std::optional<std::string> parse_endpoint_url(std::string_view text) {
  const std::string_view trimmed = strings::trim_white_space(text);
  for (char c : trimmed)
    if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  size_t colon = 0;
  if (trimmed.empty() || !is_alpha(trimmed[0])) return std::nullopt;
  while (colon < trimmed.size() && (is_alpha(trimmed[colon]) || is_digit(trimmed[colon]) || trimmed[colon] == '+' ||
                                    trimmed[colon] == '-' || trimmed[colon] == '.'))
    ++colon;
  if (colon == trimmed.size() || trimmed[colon] != ':') return std::nullopt;
  if (!strings::ascii_iequals(trimmed.substr(0, colon), "https")) return std::nullopt;
  // A special scheme skips every slash and backslash before the authority, which ends at the path, query or
  // fragment.
  std::string_view rest = trimmed.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!valid_host_and_port(authority)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace nuvek::workflows
