/*
 * Checks the application context that is built from a set of build settings and the embedded asset
 * table: security policy, windows, identity, icon and updater entry. Several tests copy the
 * build's own settings, change the fields they care about and build a context from the copy, so a
 * result can be traced to those fields. The updater test also feeds the plugin section of the
 * context to the updater's own reader, which checks that both sides agree on its shape. Settings
 * that do not parse must give an error text and no context.
 */
#include "assets/assets.hpp"
#include "config/app_context.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nuvek::config {
namespace {

// Reports a failed build without stopping the test: EXPECT_TRUE prints the error, and an empty
// context is returned so that no caller reads a value that is not there.
platform::AppConfig context_of(const BuildSettings& s) {
  auto c = app_context(s, assets::embedded_table());
  EXPECT_TRUE(c) << c.error();
  return c ? *c : platform::AppConfig{};
}

TEST(Policy, HeaderIsTheFiveDirectivesInOrder) {
  // The header is compared as exact text, so the order of the directives and of the sources within
  // them counts. The second case drops the path /base from the service address, keeps port 8443
  // and adds a wss source beside the https one.
  struct Case {
    const char* name;
    std::string api;
    ShellOrigins origins;
    std::string header;
  } cases[] = {
      {"shell serving from its own origin",
       "https://api.nuvek.invalid",
       {},
       "default-src 'self' ipc:; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
       "connect-src 'self' ipc: https://api.nuvek.invalid wss://api.nuvek.invalid"},
      {"shell with its own IPC and asset origins",
       "https://api.example.test:8443/base",
       {"http://ipc.localhost", "http://asset.localhost"},
       "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost data:; "
       "style-src 'self' 'unsafe-inline'; script-src 'self'; "
       "connect-src 'self' ipc: http://ipc.localhost https://api.example.test:8443 wss://api.example.test:8443"},
      // A service address of a local test server still gives the https and wss origins of its host.
      {"plain http service address",
       "http://127.0.0.1:9000",
       {},
       "default-src 'self' ipc:; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
       "connect-src 'self' ipc: https://127.0.0.1:9000 wss://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = content_security_policy(c.api, c.origins);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(*header, c.header);
  }
  // This build's context carries the policy of its own service address.
  auto built = app_context();
  ASSERT_TRUE(built) << built.error();
  // The context built without arguments must have the same policy as one made with no extra shell
  // origins.
  EXPECT_EQ(built->content_security_policy, *content_security_policy(build_settings().api_base_url, {}));
}

TEST(Windows, DefinitionsAreTheTwoWindowsInOrder) {
  const auto c = context_of(build_settings());
  // Has to stop here on a different count, since the loop below indexes windows 0 and 1.
  ASSERT_EQ(c.windows.size(), 2u);
  struct Row {
    std::string label, page, title;
    double width, height;
    // Empty when the window has no lower size limit: the main window's is 880 by 560, the overlay
    // has none.
    std::optional<std::pair<double, double>> min_size;
    bool visible, focus, focusable, resizable, decorations, transparent, shadow, always_on_top, skip_taskbar, autofill;
  } expected[] = {
      {"main",
       "index.html",
       "Nuvek",
       1100,
       720,
       {{880, 560}},
       true,
       true,
       true,
       true,
       true,
       false,
       true,
       false,
       false,
       false},
      {"overlay", "overlay.html", "Nuvek Overlay", 200, 54, std::nullopt, false, false, true, false, false, true, false,
       true, true, false},
  };
  for (size_t i = 0; i < 2; ++i) {
    const auto& w = c.windows[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.min_size, e.min_size);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_EQ(w.focus, e.focus);
    EXPECT_EQ(w.focusable, e.focusable);
    EXPECT_EQ(w.resizable, e.resizable);
    EXPECT_EQ(w.decorations, e.decorations);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.shadow, e.shadow);
    EXPECT_EQ(w.always_on_top, e.always_on_top);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(w.autofill, e.autofill);
    // Each window's page is in the embedded table.
    EXPECT_NE(assets::find(c.assets, w.page), nullptr);
  }
}

TEST(Identity, PackageAndBuildLocationsComeFromTheSettings) {
  const auto c = context_of(build_settings());
  EXPECT_EQ(c.identifier, "app.nuvek.desktop");
  EXPECT_EQ(c.package.product_name, "Nuvek");
  EXPECT_EQ(c.package.version, "3.0.0-dev.6");
  EXPECT_EQ(c.package.description, "Nuvek \u2014 voice dictation for Windows");
  EXPECT_EQ(c.package.authors, "nuvek");
  EXPECT_EQ(c.package.package_name, "nuvek");
  EXPECT_EQ(c.dev_server, (platform::DevServer{"http", "localhost", 1420, "/"}));
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));
  // Equal pointers show that the context refers to the embedded table's own file list and holds no
  // copy of it.
  EXPECT_EQ(c.assets.files.data(), assets::embedded_table().files.data());

  // Changing three settings shows that the identity fields come from the settings passed in and
  // are not fixed in the builder.
  BuildSettings s = build_settings();
  s.identifier = "com.example.dictation";
  s.publisher = "Example Ltd";
  s.package_name = "example-dictation";
  const auto other = context_of(s);
  EXPECT_EQ(other.identifier, "com.example.dictation");
  EXPECT_EQ(other.package.authors, "Example Ltd");
  EXPECT_EQ(other.package.package_name, "example-dictation");
}

TEST(Icon, DefaultWindowIconIsSixteenSquareAndOpaque) {
  const auto c = context_of(build_settings());
  EXPECT_EQ(c.default_window_icon.width, 16u);
  EXPECT_EQ(c.default_window_icon.height, 16u);
  const auto px = c.default_window_icon.rgba;
  // 16 by 16 pixels of four bytes each make 1024.
  ASSERT_EQ(px.size(), 1024u);
  // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4: byte 7 belongs
  // to pixel 7 / 4 = 1.
  for (size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255) << "pixel " << i / 4;
  // Artwork, not a blank square.
  EXPECT_GT(std::count(px.begin(), px.end(), uint8_t{236}), 0);
}

// The feed names the service's host; the key goes in only when the build has one, and without it the updater
// refuses before it asks any host.
TEST(Updater, EntryWithAndWithoutAKey) {
  // One copy, built from twice: first without a key, then with a key and another feed segment.
  BuildSettings s = build_settings();
  s.api_base_url = "https://api.example.test";
  s.update_feed_segment = "desktop";
  s.update_pubkey = "";
  const auto without = context_of(s);
  EXPECT_EQ(without.plugins.size(), 1u);
  // Comparing the whole text also shows that pubkey is absent, not present and empty. The
  // placeholders in double braces must come through unfilled.
  EXPECT_EQ(
      without.plugins.at("updater").dump(),
      R"({"endpoints":["https://api.example.test/v1/updates/windows/desktop?current_version={{current_version}}&target={{target}}&arch={{arch}}"],"windows":{"installMode":"passive"}})");
  auto settings = updater::updater_settings_from_config(without.plugins);
  ASSERT_TRUE(settings) << settings.error();
  // A missing key is not a reading error: it reads back as empty, and the refusal comes from
  // make_feed_updater below.
  EXPECT_TRUE(settings->pubkey.empty());
  auto made = updater::make_feed_updater(*settings, {.current_version = without.package.version});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "updater: no update public key configured");

  s.update_pubkey = "a2V5LWZpbGU=";
  s.update_feed_segment = "webview";
  const auto with = context_of(s);
  // With the key set, the same entry gains pubkey, and the last part of the path follows the new
  // segment.
  EXPECT_EQ(
      with.plugins.at("updater").dump(),
      R"({"endpoints":["https://api.example.test/v1/updates/windows/webview?current_version={{current_version}}&target={{target}}&arch={{arch}}"],"pubkey":"a2V5LWZpbGU=","windows":{"installMode":"passive"}})");
  auto read = updater::updater_settings_from_config(with.plugins);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pubkey, "a2V5LWZpbGU=");
}

TEST(Failure, AValueThatDoesNotParseFailsTheBuild) {
  // Each spoil function puts one bad value into settings that otherwise build, so the error has to
  // come from that value. The bad port is 99999, above 65535, the largest port number.
  struct Case {
    const char* name;
    void (*spoil)(BuildSettings&);
    std::string error;
  } cases[] = {
      {"version without patch", [](BuildSettings& s) { s.version = "3.0"; }, "version `3.0` is not a semantic version"},
      {"version with leading zero", [](BuildSettings& s) { s.version = "03.0.0"; },
       "version `03.0.0` is not a semantic version"},
      {"development address without scheme", [](BuildSettings& s) { s.dev_url = "localhost:1420/"; },
       "development address `localhost:1420/` does not parse"},
      {"development address with a bad port", [](BuildSettings& s) { s.dev_url = "http://localhost:99999/"; },
       "development address `http://localhost:99999/` does not parse"},
      {"service address without host", [](BuildSettings& s) { s.api_base_url = "https://"; },
       "service address `https://` does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a spoiled value does not carry over into the next.
    BuildSettings s = build_settings();
    c.spoil(s);
    auto r = app_context(s, assets::embedded_table());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace nuvek::config
