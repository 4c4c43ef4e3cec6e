// The permission decision as every shell of ours makes it: window × origin × operation × address.
#include "config/app_context.hpp"
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvek::config {
namespace {

// One row of the decision table, which two tests share. local tells whether the request comes from
// the application's own pages; url is empty for operations that are given no address.
struct PermissionCase {
  std::string window;
  bool local;
  std::string name;
  std::string url;
  bool allowed;
};

// Names the failing row in a message; the expected outcome is left to the assertion itself.
std::ostream& operator<<(std::ostream& os, const PermissionCase& c) {
  return os << c.window << (c.local ? " local " : " remote ") << c.name << " " << c.url;
}

std::vector<PermissionCase> permission_cases() {
  std::vector<PermissionCase> cases;
  for (std::string w : {"main", "overlay"}) {
    // What the pages use, from either window.
    for (std::string op : {"shell:event.listen", "shell:event.unlisten", "shell:event.emit", "shell:app.version"}) {
      cases.push_back({w, true, op, "", true});
      cases.push_back({w, false, op, "", false});
    }
    // The opener's scope: the four schemes, whatever their case; nothing else.
    for (std::string url : {"https://example.com/a?b#c", "http://127.0.0.1:9/", "mailto:someone@example.com",
                            "tel:+3800000000", "HTTPS://EXAMPLE.COM/"})
      cases.push_back({w, true, "shell:opener.open_url", url, true});
    // Among these are near misses of the four schemes: https without its slashes, a space or a
    // line break inside the address, and a letter before the scheme, which shows that the match
    // starts at the first character.
    for (std::string url :
         {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "ftp://example.com/", "https:example.com",
          "", "https://exa mple.com/", "https://example.com/\n", "xhttps://example.com/", "about:blank"})
      cases.push_back({w, true, "shell:opener.open_url", url, false});
    cases.push_back({w, false, "shell:opener.open_url", "https://example.com/", false});
    // Window requests are the core's; so are the operations no page uses, and unknown ones.
    for (std::string op :
         {"shell:window.show", "shell:window.hide", "shell:window.set_focus", "shell:window.set_position",
          "shell:window.set_size", "shell:window.close", "shell:webview.set_zoom", "shell:app.set_theme",
          "shell:opener.open_path", "shell:updater.install", "shell:", "shell:event.listen.x"})
      cases.push_back({w, true, op, "", false});
    // Program commands skip the set from the application's own pages and are refused from any other.
    for (std::string cmd : {"greet", "theme_get", "updater_check", "app.version"}) {
      // app.version without the shell: prefix counts as a program command, so it is allowed here
      // by another rule than shell:app.version above.
      cases.push_back({w, true, cmd, "", true});
      cases.push_back({w, false, cmd, "", false});
    }
  }
  // No other window is granted anything; a label is matched exactly.
  for (std::string w : {"settings", "", "Main", "main ", "*"}) {
    // main and overlay are granted these same requests, so the refusal comes from the label:
    // "Main" differs in case, "main " in its trailing space, and "*" is not taken as a wildcard.
    cases.push_back({w, true, "shell:app.version", "", false});
    cases.push_back({w, true, "shell:event.listen", "", false});
    cases.push_back({w, true, "shell:opener.open_url", "https://example.com/", false});
  }
  return cases;
}

TEST(Permissions, DecisionTable) {
  for (const auto& c : permission_cases()) {
    auto d = decide(c.window, c.local, c.name, c.url);
    EXPECT_EQ(d.allowed, c.allowed) << c;
    // A reason is given exactly when the request is refused.
    EXPECT_EQ(d.reason.empty(), c.allowed) << c << ": " << d.reason;
  }
}

TEST(Permissions, DoubledEntriesDecideAsASingleOne) {
  auto doubled = packaged_permissions();
  // Makes sure there is something to compare: the packaged set holds two entries for event.listen.
  // Cutting each list to its first entry must not change a decision.
  ASSERT_EQ(doubled.allowed.at("event.listen").size(), 2u);
  auto single = doubled;
  for (auto& [key, entries] : single.allowed) entries.resize(1);
  for (const auto& c : permission_cases())
    EXPECT_EQ(decide(c.window, c.local, c.name, c.url, single).allowed,
              decide(c.window, c.local, c.name, c.url, doubled).allowed)
        << c;
}

TEST(Permissions, DenyWinsAndTheCommandCheckConsultsTheSet) {
  auto set = packaged_permissions();
  // The address also has the granted https scheme, so its refusal shows that deny is the stronger
  // rule. Another host stays allowed.
  set.opener_scope.deny = {"https://blocked.example/*"};
  EXPECT_FALSE(decide("main", true, "shell:opener.open_url", "https://blocked.example/x", set).allowed);
  EXPECT_TRUE(decide("main", true, "shell:opener.open_url", "https://other.example/x", set).allowed);
  // The denial lists the overlay, so the same operation stays allowed for main.
  set.denied["app.version"] = {{platform::PermissionOrigin::Local, {"overlay"}}};
  EXPECT_FALSE(decide("overlay", true, "shell:app.version", "", set).allowed);
  EXPECT_TRUE(decide("main", true, "shell:app.version", "", set).allowed);
  // With this flag off, program commands from local pages skip the set. Once it is on, greet is
  // refused until an entry names it, and then passes just for the window that the entry lists.
  set.check_app_commands = true;
  EXPECT_FALSE(decide("main", true, "greet", "", set).allowed);
  set.allowed["greet"] = {{platform::PermissionOrigin::Local, {"main"}}};
  EXPECT_TRUE(decide("main", true, "greet", "", set).allowed);
  EXPECT_FALSE(decide("overlay", true, "greet", "", set).allowed);
}

TEST(Permissions, TheContextCarriesTheSetForBothWindows) {
  auto context = app_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->permissions, packaged_permissions());
  // Ties the labels of the context's windows to the labels in the set: a window renamed in one
  // place would be refused here.
  for (const auto& window : context->windows)
    EXPECT_TRUE(decide(window.label, true, "shell:app.version", "", context->permissions).allowed) << window.label;
}

}  // namespace
}  // namespace nuvek::config
