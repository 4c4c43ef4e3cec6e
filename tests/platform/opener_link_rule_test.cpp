// The opener's link rule against the table of link clicks that the pages' own rule is tested against too: the
// shell and the page must take over exactly the same clicks.
#include "platform/plugins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace nuvek::platform {
namespace {

constexpr const char* kOpenerLinkClicksFile = NUVEK_SOURCE_DIR "/tests/platform/opener_link_clicks.json";

TEST(OpenerLinkRule, TakesOverTheSameClicksAsThePages) {
  std::ifstream in(kOpenerLinkClicksFile);
  ASSERT_TRUE(in) << kOpenerLinkClicksFile;
  auto table = nlohmann::json::parse(in);
  const auto& cases = table.at("cases");
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    LinkClick click;
    click.url = c.at("url").get<std::string>();
    click.button = c.at("button").get<int>();
    click.targets_new_window = c.at("target").get<std::string>() == "_blank";
    for (const auto& key : c.at("modifiers")) {
      auto k = key.get<std::string>();
      if (k == "ctrl")
        click.ctrl = true;
      else if (k == "shift")
        click.shift = true;
      else if (k == "alt")
        click.alt = true;
      else if (k == "meta")
        click.meta = true;
      else
        ADD_FAILURE() << "unknown modifier " << k << " in " << c.dump();
    }
    EXPECT_EQ(opener_intercepts(click), c.at("intercepted").get<bool>()) << c.dump();
  }
}

}  // namespace
}  // namespace nuvek::platform
