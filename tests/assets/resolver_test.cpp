#include "assets/assets.hpp"
#include "fixture_table.hpp"

#include <gtest/gtest.h>

namespace nuvek::assets {
namespace {

// The dashboard router's paths and every name the table lacks end at the dashboard page; the overlay is found
// by its name with or without ".html", also when the name is percent-encoded.
TEST(Resolver, RequestsOfTheWindowsFindTheirPages) {
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/overlay", "/overlay.html"},
      {"/overlay/", "/overlay.html"},
      {"/overlay.html", "/overlay.html"},
      {"/over%6Cay", "/overlay.html"},
      {"/%6f%76%65%72%6c%61%79.html", "/overlay.html"},
      {"/overlay?x=1#top", "/overlay.html"},
      {"/settings", "/index.html"},
      {"/history/", "/index.html"},
      {"/over%zzlay", "/index.html"},
      {"/overlay%", "/index.html"},
      {"/%FF%FE", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/../overlay.html", "/index.html"},
  };
  const auto& table = embedded_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* file = resolve(table, c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->key, c.key);
    EXPECT_EQ(file->media_type, "text/html");
  }
}

TEST(Resolver, EveryFileIsFoundByItsOwnKey) {
  const auto& table = embedded_table();
  for (const auto& f : table.files) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(resolve(table, f.key), &f);
  }
}

// The folder step, which the product's front-end has no use for, and the steps' order: the file itself wins over
// its ".html" form, which wins over the folder's page.
TEST(Resolver, StepsAreTriedInOrder) {
  test::FixtureTable fixture({{"/index.html", "text/html", "home"},
                              {"/guide/index.html", "text/html", "guide"},
                              {"/a", "application/octet-stream", "a"},
                              {"/a.html", "text/html", "a page"},
                              {"/b.html", "text/html", "b page"},
                              {"/b/index.html", "text/html", "b folder"},
                              {"/caf\xC3\xA9\xEF\xBF\xBD.html", "text/html", "odd name"}});
  const auto table = fixture.table();
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/a", "/a"},
      {"/b", "/b.html"},
      {"/b/", "/b.html"},
      // Invalid UTF-8 after decoding becomes U+FFFD before the look-up.
      {"/caf%C3%A9%FF", "/caf\xC3\xA9\xEF\xBF\xBD.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* file = resolve(table, c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->key, c.key);
  }
}

TEST(Resolver, ATableWithoutTheDashboardPageResolvesNothingElse) {
  test::FixtureTable fixture({{"/overlay.html", "text/html", "o"}});
  EXPECT_EQ(resolve(fixture.table(), "/settings"), nullptr);
  EXPECT_NE(resolve(fixture.table(), "/overlay"), nullptr);
  auto served = serve(fixture.table(), "script-src 'self'", "/settings");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: /settings");
}

}  // namespace
}  // namespace nuvek::assets
