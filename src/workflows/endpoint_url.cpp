// Whether a typed text is an acceptable custom-endpoint address. Only the parts of the WHATWG URL parser that can
// fail for an https URL are followed: the scheme, the authority (host and port) and the host's own parsers
// (IPv6, IPv4, domain to ASCII); the IPv6 and IPv4 parsers are the address layer's (net/url.hpp). The path, query and
// fragment of an https URL never make it fail.
#include "workflows/custom_endpoints.hpp"

#include "net/url.hpp"
#include "strings/ascii.hpp"
#include "strings/percent.hpp"
#include "strings/white_space.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace nuvek::workflows {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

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
  for (auto label : net::host_labels(domain))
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
    return host.size() >= 2 && host.ends_with(']') && net::valid_ipv6_address(host.substr(1, host.size() - 2));
  auto ascii = domain_to_ascii(strings::percent_decode(host));
  if (!ascii || ascii->empty()) return false;
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return false;
  if (net::url_host_ends_in_a_number(*ascii)) return net::url_ipv4_address(*ascii).has_value();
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
      if (!strings::is_ascii_digit(c)) return false;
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
  if (trimmed.empty() || !strings::is_ascii_alpha(trimmed[0])) return std::nullopt;
  while (colon < trimmed.size() &&
         (strings::is_ascii_alpha(trimmed[colon]) || strings::is_ascii_digit(trimmed[colon]) || trimmed[colon] == '+' ||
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
