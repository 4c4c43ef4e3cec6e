// The tray as a panel sees it: the item registers with the session's watcher, its menu read over dbusmenu is the
// tray's menu model, and a panel's clicks reach the tray's handlers.
#include "desktop_fixture.hpp"

#include "config/app_context.hpp"
#include "support/status_notifier.hpp"
#include "tray/tray.hpp"

#include <gmock/gmock.h>

namespace nuvek::platform::desktop::test {
namespace {

class TwoWorkflows final : public tray::WorkflowMenuSource {
 public:
  std::expected<std::vector<tray::WorkflowItem>, std::string> load() const override {
    return std::vector<tray::WorkflowItem>{{"w1", "Email_reply"}, {"w2", "Notes"}};
  }
  std::expected<std::optional<std::string>, std::string> active_id() const override { return std::string("w2"); }
  std::expected<void, std::string> set_active(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    activated_.push_back(id);
    return {};
  }
  std::vector<std::string> activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> activated_;
};

// The menu model as the panel should see it: labels and kinds, depth first.
void expect_same(const Menu& model, const nuvek::test::DbusMenuNode& node);

void expect_entries(const std::vector<MenuEntry>& entries, const nuvek::test::DbusMenuNode& node) {
  std::vector<const nuvek::test::DbusMenuNode*> shown;
  for (const auto& child : node.children)
    if (child.visible) shown.push_back(&child);
  ASSERT_EQ(shown.size(), entries.size()) << "under `" << node.label << "`";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& got = *shown[i];
    if (const auto* item = std::get_if<MenuItem>(&entries[i].value)) {
      EXPECT_EQ(got.type, "standard");
      EXPECT_EQ(got.label, item->text);
      EXPECT_EQ(got.enabled, item->enabled);
      EXPECT_FALSE(got.submenu);
    } else if (std::holds_alternative<MenuSeparator>(entries[i].value)) {
      EXPECT_EQ(got.type, "separator") << "entry " << i << " under `" << node.label << "`";
    } else {
      const auto& sub = std::get<Submenu>(entries[i].value);
      EXPECT_EQ(got.label, sub.title);
      EXPECT_TRUE(got.submenu);
      expect_entries(sub.entries, got);
    }
  }
}

void expect_same(const Menu& model, const nuvek::test::DbusMenuNode& node) { expect_entries(model.entries, node); }

class DesktopTrayTest : public DesktopFixture {};

TEST_F(DesktopTrayTest, APanelSeesTheMenuModelAndItsClicksReachTheTray) {
  // The watcher first, as a panel runs before the application starts.
  nuvek::test::StatusNotifierWatcher watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  auto workflows = std::make_shared<TwoWorkflows>();
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
  auto config = config::app_context();
  ASSERT_TRUE(config);
  auto app = start(std::move(*config), [&](ShellBuilderBase& b) {
    b.manage(std::static_pointer_cast<tray::WorkflowMenuSource>(workflows));
    b.on_built([&](const AppHandle& a) {
      a.add_event_sink([&](std::string_view event, const Json& payload) {
        std::lock_guard lock(events_mutex);
        events.emplace_back(event, payload);
      });
    });
  });
  ASSERT_TRUE(on_main([&] { return tray::build_tray(app).has_value(); }));

  ASSERT_TRUE(nuvek::test::eventually([&] { return !watcher.items().empty(); }, std::chrono::seconds(120)))
      << "no item registered with the watcher";
  auto item = watcher.items().front();
  EXPECT_EQ(watcher.item_id(item), std::string(tray::kTrayId));

  // The exported menu is the model, "✓ " and underscores included.
  auto model = tray::build_menu(app);
  ASSERT_TRUE(model);
  std::optional<nuvek::test::DbusMenuNode> layout;
  ASSERT_TRUE(nuvek::test::eventually([&] {
    layout = watcher.menu(item);
    return layout && !layout->children.empty();
  }));
  expect_same(**model, *layout);
  ASSERT_NE(nuvek::test::find_label(*layout, "\u2713 Notes"), nullptr);

  // A click on an entry reaches the tray's handler with that entry's id.
  const auto* notes = nuvek::test::find_label(*layout, "Email_reply");
  ASSERT_NE(notes, nullptr);
  ASSERT_TRUE(watcher.click(item, notes->id));
  ASSERT_TRUE(nuvek::test::eventually([&] { return !workflows->activated().empty(); }));
  EXPECT_THAT(workflows->activated(), testing::ElementsAre("w1"));

  const auto* open_workflows = nuvek::test::find_label(*layout, "Open Workflows\u2026");
  ASSERT_NE(open_workflows, nullptr);
  ASSERT_TRUE(watcher.click(item, open_workflows->id));
  ASSERT_TRUE(nuvek::test::eventually([&] {
    std::lock_guard lock(events_mutex);
    for (const auto& [e, p] : events)
      if (e == "navigate" && p == Json("/workflows")) return true;
    return false;
  }));

  // A middle click stands for the left click the indicator cannot report: the dashboard comes back.
  ASSERT_TRUE(app.get_window("main")->hide());
  ASSERT_TRUE(nuvek::test::eventually(
      [&] { return on_main([&] { return !gtk_widget_get_visible(GTK_WIDGET(web_window("main")->gtk_window())); }); }));
  ASSERT_TRUE(watcher.secondary_activate(item));
  EXPECT_TRUE(nuvek::test::eventually([&] {
    return on_main([&] { return gtk_widget_get_visible(GTK_WIDGET(web_window("main")->gtk_window())) == TRUE; });
  }));

  // A new menu replaces the old one whole.
  ASSERT_TRUE(on_main([&] {
    auto icon = platform::tray_host(app)->icon_by_id(tray::kTrayId);
    Menu small;
    small.entries.push_back({MenuItem{.id = "only", .text = "Only"}});
    return icon && icon->set_menu(std::make_shared<const Menu>(small)).has_value();
  }));
  ASSERT_TRUE(nuvek::test::eventually([&] {
    auto now = watcher.menu(item);
    return now && now->children.size() == 1 && now->children[0].label == "Only";
  }));
}

}  // namespace
}  // namespace nuvek::platform::desktop::test
