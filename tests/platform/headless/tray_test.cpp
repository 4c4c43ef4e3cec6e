// The headless tray: icons as records, clicks delivered to their handlers on the main thread, and the
// application-wide event listeners the tray's rebuilds hang on.
#include "platform/headless/shell.hpp"
#include "platform/headless/tray.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nuvek::platform {
namespace {

// Holds one of each case the tests need: an enabled item, a disabled one, separators, and an item
// inside a submenu that only a nested search finds.
Menu sample_menu() {
  Submenu sub{"sub", "More", true, {MenuEntry{MenuItem{"inner", "Inner"}}, MenuEntry{MenuSeparator{}}}};
  return Menu{{MenuEntry{MenuItem{"a", "A"}}, MenuEntry{MenuItem{"off", "Disabled", false}}, MenuEntry{MenuSeparator{}},
               MenuEntry{std::move(sub)}}};
}

// Runs `body` inside the setup hook of a headless application and then ends the loop.
void with_app(const std::function<void(const AppHandle&)>& body) {
  test::TempDir dir;
  HeadlessOptions o;
  o.paths = AppPaths::under(dir.path());
  o.handle_signals = false;
  ShellBuilder b(o);
  b.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    body(app);
    // The handle is captured by value, so the task does not depend on the hook's reference when it
    // runs.
    app.run_on_main_thread([app] { app.exit(0); });
    return {};
  });
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(b.run(AppConfig{}));
}

TEST(HeadlessTray, MenuJsonAndLookup) {
  Menu m = sample_menu();
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(
      menu_to_json(m).dump(),
      R"([{"kind":"item","id":"a","text":"A","enabled":true},{"kind":"item","id":"off","text":"Disabled","enabled":false},)"
      R"({"kind":"separator"},{"kind":"submenu","id":"sub","title":"More","enabled":true,"entries":)"
      R"([{"kind":"item","id":"inner","text":"Inner","enabled":true},{"kind":"separator"}]}])");
  // Asserted first because the next line dereferences the result.
  ASSERT_NE(find_menu_item(m, "inner"), nullptr);
  EXPECT_EQ(find_menu_item(m, "inner")->text, "Inner");
  EXPECT_EQ(find_menu_item(m, "sub"), nullptr) << "a submenu is not an item";
  EXPECT_EQ(find_menu_item(m, "missing"), nullptr);
}

TEST(HeadlessTray, IconsAreCheckedAndFoundById) {
  with_app([](const AppHandle& app) {
    auto host = tray_host(app);
    ASSERT_EQ(host, tray_host(app)) << "one tray facility per application";
    ASSERT_TRUE(headless_tray(app));
    // The picture takes four bytes per pixel: 2 x 2 x 4 = 16. With one byte popped, 15 no longer
    // fit the size and the icon is refused.
    TrayIconOptions o{.id = "t", .rgba = std::vector<uint8_t>(16, 255), .width = 2, .height = 2};
    auto bad = o;
    bad.rgba.pop_back();
    EXPECT_FALSE(host->create_icon(bad));
    // The picture is valid here, so the empty id alone is the reason for the refusal.
    EXPECT_FALSE(host->create_icon(TrayIconOptions{.id = "", .rgba = o.rgba, .width = 2, .height = 2}));
    ASSERT_TRUE(host->create_icon(o));
    EXPECT_FALSE(host->create_icon(o)) << "ids are unique";
    EXPECT_TRUE(host->icon_by_id("t"));
    EXPECT_FALSE(host->icon_by_id("u"));
  });
}

TEST(HeadlessTray, ClicksReachTheHandlersOnTheMainThread) {
  std::vector<std::string> clicked;
  std::vector<TrayIconEvent::Kind> icon_events;
  std::thread::id handler_thread;
  test::TempDir dir;
  HeadlessOptions o;
  o.paths = AppPaths::under(dir.path());
  o.handle_signals = false;
  ShellBuilder b(o);
  // run() is called on this thread further down, so this is the thread the loop runs on and the
  // one the handlers must report.
  std::thread::id loop_thread = std::this_thread::get_id();
  b.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    auto host = headless_tray(app);  // registered when the application was built
    auto menu = host->create_menu(sample_menu());
    EXPECT_TRUE(menu);
    TrayIconOptions opts{.id = "t", .rgba = std::vector<uint8_t>(4, 255), .width = 1, .height = 1, .menu = *menu};
    // A left click then only reports its event, while a right click also opens the menu.
    opts.menu_on_left_click = false;
    opts.on_menu_event = [&](const AppHandle&, const TrayMenuEvent& e) {
      handler_thread = std::this_thread::get_id();
      clicked.push_back(e.id);
    };
    opts.on_icon_event = [&](const AppHandle&, const TrayIconEvent& e) { icon_events.push_back(e.kind); };
    EXPECT_TRUE(host->create_icon(std::move(opts)));
    // Called from another thread, as the command bridge does.
    std::thread([&, app, host] {
      // The join below keeps the main thread inside the setup hook until these calls return. They
      // therefore cannot wait for a handler: true means the click was accepted, and the handler
      // runs on the main thread later.
      EXPECT_TRUE(host->click_menu_item(app, "t", "inner"));
      EXPECT_FALSE(host->click_menu_item(app, "t", "off")) << "disabled";
      EXPECT_FALSE(host->click_menu_item(app, "t", "sub")) << "not an item";
      EXPECT_FALSE(host->click_menu_item(app, "u", "a")) << "no such icon";
      EXPECT_TRUE(host->icon_event(app, {.kind = TrayIconEvent::Kind::Click,
                                         .icon_id = "t",
                                         .button = MouseButton::Left,
                                         .button_state = MouseButtonState::Up}));
      EXPECT_TRUE(host->icon_event(app, {.kind = TrayIconEvent::Kind::Click,
                                         .icon_id = "t",
                                         .button = MouseButton::Right,
                                         .button_state = MouseButtonState::Up}));
      // Posted after the clicks, so their handlers get their turn before the loop ends.
      app.run_on_main_thread([app] { app.exit(0); });
    }).join();
    return {};
  });
  // Keeps the tray alive past run(), so the count of menu openings can still be read at the end.
  std::shared_ptr<HeadlessTray> kept;
  b.on_built([&](const AppHandle& app) {
    (void)tray_host(app);
    kept = headless_tray(app);
  });
  ASSERT_TRUE(b.run(AppConfig{}));
  // The three refused clicks reached no handler.
  EXPECT_EQ(clicked, std::vector<std::string>{"inner"});
  EXPECT_EQ(handler_thread, loop_thread);
  // Both the left and the right click were reported, whether or not they opened the menu.
  EXPECT_EQ(icon_events.size(), 2u);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->headless_icon("t")->menu_openings(), 1u) << "only the right click opens the menu";
}

TEST(HeadlessShell, ListenersSeeTheirEventDuringTheEmission) {
  with_app([](const AppHandle& app) {
    std::vector<std::string> seen;
    app.listen("a_changed", [&](const AppHandle& handed, const Json& payload) {
      EXPECT_TRUE(handed.get_window("none") == nullptr);  // a usable handle
      seen.push_back("a:" + payload.dump());
    });
    app.listen("b_changed", [&](const AppHandle&, const Json&) { seen.push_back("b"); });
    ASSERT_TRUE(app.emit("a_changed", 1));
    // The payload 1 is dumped as "1", which gives "a:1". The check comes straight after emit, so a
    // listener that ran later would fail it.
    EXPECT_EQ(seen, std::vector<std::string>{"a:1"}) << "run before emit returns, only for their event";
    ASSERT_TRUE(app.emit("b_changed", nullptr));
    // A name with a space is refused and calls no listener, so seen keeps its two entries.
    EXPECT_FALSE(app.emit("bad name", nullptr));
    EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b"}));
  });
}

}  // namespace
}  // namespace nuvek::platform
