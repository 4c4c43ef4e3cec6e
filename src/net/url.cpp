/*
 * Splits an absolute URL into scheme, user information, host and port without allocating more than
 * the result, and decides from that split whether a URL may be given a secret. read_url_authority
 * does the splitting, handing bracketed hosts to the IPv6 parser and checking other hosts
 * character by character; https_or_loopback_http then judges the parts. The IPv4 functions stand
 * apart from that path: they work on a host alone, through host_labels and ipv4_part. Nothing
 * keeps state between calls, and malformed input gives none or false.
 */
#include "net/url.hpp"

#include "strings/ascii.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace nuvek::net {
namespace {

bool url_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }
bool url_hex(char c) { return url_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character url_hex has accepted; there is no error value. Setting bit 0x20 folds upper
// case onto lower, so 'B' and 'b' both give 11.
int url_hex_value(char c) {
  if (url_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// RFC 3986's unreserved characters and sub-delimiters: what a registered name and user information may hold
// besides percent-encoded octets (and ":" in user information).
bool unreserved_or_sub_delim(char c) {
  if (url_alpha(c) || url_digit(c)) return true;
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=";
  return kOthers.find(c) != std::string_view::npos;
}

// Every character is allowed by `allowed`, and every "%" starts two hexadecimal digits.
template <class Allowed>
bool well_formed_part(std::string_view part, Allowed allowed) {
  // An empty part passes, so an empty host is the caller's to refuse.
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      if (i + 2 >= part.size() || !url_hex(part[i + 1]) || !url_hex(part[i + 2])) return false;
      i += 2;
    } else if (!allowed(part[i])) {
      return false;
    }
  }
  return true;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix); none when it is not
// a number. Values past 2^32 are clamped (they fail the range check either way).
std::optional<uint64_t> ipv4_part(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and reads as 0.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && url_hex(c))
      d = url_hex_value(c);
    else if (radix == 10 && url_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    if (d < 0) return std::nullopt;
    // The clamp on every digit keeps the next multiplication far below 64 bits, however long the
    // text is.
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d), uint64_t{1} << 33);
  }
  return value;
}

}  // namespace

bool valid_ipv6_address(std::string_view in) {
  std::array<uint32_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reads past the end as -1, so the look-aheads below need no bounds checks.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // "::" takes up one piece itself, so it stands for at least one zero group, and its presence
    // excuses a short count at the end.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Text remains although all eight pieces are filled.
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && url_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<uint32_t>(url_hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return false;
      p -= length;
      // The IPv4 form fills two pieces, so at most six may come before it.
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
        if (at(p) == -1 || !url_digit(static_cast<char>(at(p)))) return false;
        while (at(p) != -1 && url_digit(static_cast<char>(at(p)))) {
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
      // A single ":" must be followed by something: "1:" fails, while "1::" goes round again and
      // meets the second colon.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = value;
    ++piece;
  }
  return compress.has_value() || piece == 8;
}

bool url_host_ends_in_a_number(std::string_view host) {
  auto parts = host_labels(host);
  // host_labels returns at least one label, even for an empty host, so back() is valid.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits count even where ipv4_part fails: "09" is not octal, yet it makes the host a number,
  // which url_ipv4_address then refuses.
  if (!last.empty() && std::all_of(last.begin(), last.end(), url_digit)) return true;
  return ipv4_part(last).has_value();
}

std::optional<uint32_t> url_ipv4_address(std::string_view host) {
  auto parts = host_labels(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Also keeps the shift below between 8 and 32 bits.
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_part(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part may fill every byte the others leave: below 256 with four parts, below 2^32 with
  // one.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::optional<UrlAuthority> read_url_authority(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  if (url.empty() || !url_alpha(url[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < url.size() && (url_alpha(url[colon]) || url_digit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.'))
    ++colon;
  if (url.substr(colon, 3) != "://") return std::nullopt;
  UrlAuthority out;
  out.scheme = strings::ascii_lower(url.substr(0, colon));

  // The authority runs to the path, the query or the fragment.
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Splits at the first "@"; a second one stays in the host or port and is refused there.
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!well_formed_part(userinfo, [](char c) { return unreserved_or_sub_delim(c) || c == ':'; })) return std::nullopt;
    out.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6_address(authority.substr(1, close - 1))) return std::nullopt;
    // The brackets stay in the host, which is why is_loopback_host compares with "[::1]".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Without brackets the first colon starts the port, so a bare "::1" gives an empty host and
    // fails on the port's second colon.
    if (auto c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (!well_formed_part(host, unreserved_or_sub_delim)) return std::nullopt;
  }
  out.host = std::string(host);

  if (port && !port->empty()) {
    uint32_t value = 0;
    for (char c : *port) {
      if (!url_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so a long port cannot overflow; leading zeros are accepted.
      if (value > 65535) return std::nullopt;
    }
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  return strings::ascii_iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool https_or_loopback_http(std::string_view url) {
  auto read = read_url_authority(url);
  if (!read || read->userinfo || read->host.empty()) return false;
  if (read->scheme == "https") return true;
  return read->scheme == "http" && is_loopback_host(read->host);
}

// The labels are views into `host` and last only as long as its text.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace nuvek::net
