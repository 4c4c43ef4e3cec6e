// Reading addresses. Whether a secret may be sent to an address (a session token, a provider key, a password, the
// update feed and its packages) is decided here, by one reading of the URL as RFC 3986 writes it: the scheme, the
// authority's user information, host and port. The host is what the transfer connects to, so a rule that looked
// at the text before the first "@" or ":" would trust "http://127.0.0.1:80@evil.example" for this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::net {

// The authority of an absolute URL, as RFC 3986 splits it: "scheme://[userinfo@]host[:port]" followed by the path,
// query or fragment, which are not read.
struct UrlAuthority {
  std::string scheme;                   // lower case
  std::optional<std::string> userinfo;  // as written, when an "@" stands in the authority
  std::string host;                     // as written: a registered name, an IPv4 address or "[" IP-literal "]"
  std::optional<uint16_t> port;         // none when absent or empty
};

// None when the text is not an absolute URL with an authority, or the authority holds a character RFC 3986 does
// not allow there (a blank, a backslash, a control, a second "@"), a bracketed host that is not an IPv6 address,
// or a port that is not a number up to 65535.
std::optional<UrlAuthority> read_url_authority(std::string_view url);

// Whether a host names this machine without asking a name server: "localhost", "127.0.0.1" or "[::1]", in any
// case. Any other spelling (a trailing dot, percent-encoding, a longer IPv6 form) is not taken for it.
bool is_loopback_host(std::string_view host);

// The rule for every address that is sent a secret or trusted for what it serves: https to a named host, or
// plain http to this machine itself; never an address with user information, which only ever hides the real host.
bool https_or_loopback_http(std::string_view url);

// The IPv6 address parser of the URL Standard (the text between the brackets), as a yes or no; it takes what
// RFC 3986's IPv6address takes, the embedded IPv4 form included.
bool valid_ipv6_address(std::string_view text);

// The URL Standard's IPv4 host parser: up to four parts, each decimal, octal ("0" prefix) or hexadecimal ("0x"
// prefix), the last filling the remaining bytes; one trailing dot allowed. The address as a number, or none when
// the host is not such an address.
std::optional<uint32_t> url_ipv4_address(std::string_view host);

// Whether the URL Standard reads a host as an IPv4 address: its last label (a trailing dot aside) is all digits or
// a hexadecimal number. Such a host must then parse as one (`url_ipv4_address`), or the URL is refused.
bool url_host_ends_in_a_number(std::string_view host);

// A host's labels, split at every dot: "a..b." gives "a", "", "b" and "" (an empty label is the caller's to judge).
std::vector<std::string_view> host_labels(std::string_view host);

}  // namespace nuvek::net
