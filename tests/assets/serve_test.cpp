#include "assets/assets.hpp"
#include "config/app_context.hpp"
#include "fixture_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>

namespace nuvek::assets {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string serve_policy() { return *config::content_security_policy("https://api.example.test", {}); }

std::vector<std::string> serve_all(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> directive_sources(const std::string& policy, const std::string& name) {
  std::vector<std::string> out;
  std::regex re("(?:^|; )" + name + " ([^;]*)");
  std::smatch m;
  if (!std::regex_search(policy, m, re)) return out;
  std::istringstream in(m[1].str());
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

// The overlay's style element gets a decimal nonce in place of the placeholder, and the header's "style-src"
// names the same number; "script-src" is left as it was.
TEST(ServePage, OverlayNonceReplacesThePlaceholderAndMatchesTheHeader) {
  auto r = serve(embedded_table(), serve_policy(), "/overlay");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->key, "/overlay.html");
  EXPECT_EQ(r->media_type, "text/html");
  EXPECT_THAT(r->body, Not(HasSubstr(std::string(kStyleNoncePlaceholder))));
  const auto page_nonces = serve_all(r->body, std::regex(R"(nonce="([0-9]+)\")"));
  ASSERT_EQ(page_nonces.size(), 1u) << r->body;
  ASSERT_TRUE(r->content_security_policy);
  EXPECT_EQ(directive_sources(*r->content_security_policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + page_nonces[0] + "'"}));
  EXPECT_EQ(directive_sources(*r->content_security_policy, "script-src"), std::vector<std::string>{"'self'"});
  // The other directives go out as the policy has them.
  EXPECT_THAT(*r->content_security_policy,
              HasSubstr("connect-src 'self' ipc: https://api.example.test wss://api.example.test"));
}

TEST(ServePage, EveryRequestGetsItsOwnNonce) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto r = serve(embedded_table(), serve_policy(), "/overlay.html");
    ASSERT_TRUE(r) << r.error();
    auto nonces = serve_all(*r->content_security_policy, std::regex(R"('nonce-([0-9]+)')"));
    ASSERT_EQ(nonces.size(), 1u);
    seen.insert(nonces[0]);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// The dashboard page has no placeholder: its policy is the packaged one, and "'unsafe-inline'" stays in force.
TEST(ServePage, APageWithoutAPlaceholderGetsNoNonceSource) {
  const auto policy = serve_policy();
  auto r = serve(embedded_table(), policy, "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->key, "/index.html");
  ASSERT_TRUE(r->content_security_policy);
  EXPECT_EQ(*r->content_security_policy, policy);
  EXPECT_EQ(r->body, *decompress(*find(embedded_table(), "/index.html")));
}

// Two placeholders of one kind get two nonces, each also in the header; script nonces go to "script-src",
// which gets "'self'" when it lacks it, then the global hashes and the page's own.
TEST(ServePage, EachPlaceholderGetsItsOwnNonceInItsDirective) {
  const std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                           "\"></style><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                           "\"></style><script nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"></script>";
  test::FixtureTable fixture({{"/index.html", "text/html", page}, {"/other.html", "text/html", "plain"}});
  const std::string_view global[] = {"'sha256-global'"};
  const std::string_view own[] = {"'sha256-own'"};
  const platform::PageHashes pages[] = {{"/index.html", own}, {"/other.html", {}}};
  const auto table = fixture.table(global, pages);

  auto r = serve(table, "default-src 'self'; script-src https://cdn.example.test; style-src 'unsafe-inline'", "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->body, Not(HasSubstr("__NUVEK_")));
  const auto style = serve_all(r->body, std::regex(R"(<style nonce="([0-9]+)\")"));
  const auto script = serve_all(r->body, std::regex(R"(<script nonce="([0-9]+)\")"));
  ASSERT_EQ(style.size(), 2u);
  ASSERT_EQ(script.size(), 1u);
  EXPECT_NE(style[0], style[1]);
  EXPECT_EQ(*r->content_security_policy,
            "default-src 'self'; script-src https://cdn.example.test 'self' 'nonce-" + script[0] +
                "' 'sha256-global' 'sha256-own'; style-src 'unsafe-inline' 'self' 'nonce-" + style[0] + "' 'nonce-" +
                style[1] + "'");

  // Without a placeholder a page still carries the global hashes, never another page's.
  auto other = serve(table, "script-src 'self'", "/other");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other->content_security_policy, "script-src 'self' 'sha256-global'");
}

// Scripts and the stylesheet go out exactly as built, with no policy of their own.
TEST(ServeFile, OtherFilesGoOutUnchangedWithoutAPolicy) {
  const auto& table = embedded_table();
  int served = 0;
  for (const auto& f : table.files) {
    if (f.key.ends_with(".html")) continue;
    SCOPED_TRACE(f.key);
    auto r = serve(table, serve_policy(), f.key);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->key, f.key);
    EXPECT_EQ(r->media_type, f.media_type);
    EXPECT_FALSE(r->content_security_policy);
    EXPECT_EQ(r->body, *decompress(f));
    ++served;
  }
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace nuvek::assets
