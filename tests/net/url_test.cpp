#include "net/http.hpp"
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace nuvek::net {
namespace {

// The one rule for addresses that are sent a secret or trusted for what they serve. Every form here once passed,
// or could pass, a rule that read the host off the front of the text.
TEST(AddressRule, HttpsOrPlainHttpToThisMachineReadAsRfc3986) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // TLS to a named host; plain http to the three names of this machine.
      {"https://updates.example.com/feed", true},
      {"https://updates.example.com", true},
      {"http://127.0.0.1/feed", true},
      {"http://localhost:8080/v1?x=1#y", true},
      {"http://[::1]/", true},
      // User information: the host is what follows the "@", and no address of ours carries it.
      {"http://127.0.0.1:80@evil.example/pkg", false},
      {"http://localhost:80@evil.example/pkg", false},
      {"http://[::1]:80@evil.example/pkg", false},
      {"http://localhost@evil.example/", false},
      {"http://user:pass@127.0.0.1/", false},
      {"https://user@updates.example.com/", false},
      {"https://@updates.example.com/", false},
      {"http://a@b@127.0.0.1/", false},
      // Upper case: the scheme and the name are read without regard to case.
      {"HTTPS://UPDATES.EXAMPLE.COM/", true},
      {"HTTP://LOCALHOST/feed", true},
      {"Http://LocalHost:9/", true},
      {"HTTP://EVIL.EXAMPLE/", false},
      // Percent-encoded hosts: a name server would be asked for what they decode to, so none is this machine.
      {"http://%6c%6fcalhost/", false},
      {"http://%31%32%37.0.0.1/", false},
      {"https://%65xample.com/", true},
      {"https://exa%zzmple.com/", false},
      {"https://example.com%/", false},
      // "[::1]" with and without a port; other spellings of it are not taken for this machine.
      {"http://[::1]:8080/feed", true},
      {"http://[::1]:/", true},
      {"http://[::1]x/", false},
      {"http://[0:0:0:0:0:0:0:1]/", false},
      {"http://[::1/", false},
      {"https://[2001:db8::1]:443/", true},
      {"https://[not-an-address]/", false},
      // A loopback name as the front of another host.
      {"http://127.0.0.1.evil.example/feed", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1evil.example/", false},
      // A trailing dot makes a name that a name server resolves.
      {"http://localhost./", false},
      {"http://127.0.0.1./", false},
      {"https://updates.example.com./", true},
      // Ports: digits only, up to 65535.
      {"http://127.0.0.1:65535/", true},
      {"http://127.0.0.1:65536/", false},
      {"http://127.0.0.1:8o/", false},
      {"http://127.0.0.1:-1/", false},
      // Characters RFC 3986 does not allow in an authority.
      {"http://127.0.0.1\\@evil.example/", false},
      {"http://127.0.0.1 @evil.example/", false},
      {"https://exa mple.com/", false},
      {"http://local\thost/", false},
      // Not an address with a host at all, or another scheme.
      {"https://", false},
      {"https://:443/", false},
      {"https:///path", false},
      {"http:/127.0.0.1/", false},
      {"http:127.0.0.1", false},
      {" https://example.com/", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/", false},
      {"wss://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(https_or_loopback_http(c.url), c.allowed) << c.url;
    // The session token follows the same rule, so the two decisions cannot drift apart again.
    EXPECT_EQ(bearer_token_may_travel(c.url), c.allowed) << c.url;
  }
}

TEST(AddressRule, TheAuthorityIsSplitIntoItsParts) {
  auto read = read_url_authority("HTTP://me:pw@Example.COM:8080/a@b?c=@#@");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scheme, "http");
  EXPECT_EQ(read->userinfo, "me:pw");
  EXPECT_EQ(read->host, "Example.COM");
  EXPECT_EQ(read->port, 8080);

  // An "@" in the path, query or fragment is not user information.
  read = read_url_authority("http://127.0.0.1/x@evil.example");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->userinfo);
  EXPECT_EQ(read->host, "127.0.0.1");
  EXPECT_FALSE(read->port);

  read = read_url_authority("https://[::1]:443?q");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host, "[::1]");
  EXPECT_EQ(read->port, 443);

  EXPECT_FALSE(read_url_authority("no scheme here"));
  EXPECT_FALSE(read_url_authority("1http://example.com"));
}

// The URL Standard's IPv4 reading, which the sign-in callback's parser and the custom endpoints' check share.
TEST(UrlIpv4, EveryFormOfTheStandardAndItsLimits) {
  struct Case {
    std::string_view host;
    std::optional<uint32_t> address;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0x7F000001},
      {"127.0.0.1.", 0x7F000001},
      {"0x7f.1", 0x7F000001},
      {"0177.0.0.01", 0x7F000001},
      {"2130706433", 0x7F000001},
      {"0x", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"4294967295", 0xFFFFFFFF},
      {"4294967296", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"08", std::nullopt},
      {"0xg", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_ipv4_address(c.host), c.address) << c.host;

  EXPECT_TRUE(url_host_ends_in_a_number("example.123"));
  EXPECT_TRUE(url_host_ends_in_a_number("a.0x1f."));
  EXPECT_FALSE(url_host_ends_in_a_number("example.com"));
  EXPECT_FALSE(url_host_ends_in_a_number("a.."));
  EXPECT_FALSE(url_host_ends_in_a_number("."));
}

}  // namespace
}  // namespace nuvek::net
