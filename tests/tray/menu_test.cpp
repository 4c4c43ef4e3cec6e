// The menu as built from the workflows and the translate settings, the icon, and the rebuilds.
#include "support.hpp"
#include "settings/stored_form_internal.hpp"

#include <algorithm>
#include <fstream>

namespace nuvek::tray::test {
namespace {

using Lines = std::vector<std::string>;

// The translate submenu's lines for a given mark: "off" or a code; anything else marks nothing.
Lines translate_lines(std::string_view marked) {
  // Only the exact word "off" ticks this row. For "polish" it stays "  item translate:off Off",
  // and the tick goes to "  item translate:polish ✓ Polish" in the loop below.
  Lines out{"submenu translate-submenu Translate",
            marked == "off" ? "  item translate:off ✓ Off" : "  item translate:off Off", "  ---"};
  // The rows come from the same table the code under test has at hand, so the comparison covers
  // order, ids and ticks. A language added to the table needs no change here.
  for (const auto& row : kTranslateTargets)
    out.push_back("  item translate:" + std::string(row.code) + " " + (row.code == marked ? "✓ " : "") +
                  std::string(row.label));
  return out;
}

// Joins the pieces in the order given. The top-level parts and the indented submenu lines simply
// follow each other, as render puts them out.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lines without an indent are top-level entries. These two and the four of kTail, with the
// translate submenu and the separator after it, make the eight entries of a menu without
// workflows.
const Lines kHead{"item toggle Start/Stop Recording", "---"};
const Lines kTail{"item open Open Nuvek", "item check-updates Check for Updates…", "---", "item quit Quit"};

// An icon or menu that is not there gives no lines, so a comparison with the expected menu fails
// instead of dereferencing null.
Lines current_menu(AppHost& host) {
  auto icon = host.icon();
  if (!icon || !icon->menu()) return {};
  return render(*icon->menu());
}

TEST(TrayMenu, FullMenuWithWorkflowsAndTranslation) {
  // The tray is left unbuilt so that the workflows can be set first: FakeWorkflows::set emits no
  // event, and a menu built earlier would not show them.
  AppHost host({.build_tray = false});
  // Beta is listed before Alpha on purpose: the menu must keep the order of the list and not sort
  // it.
  host.workflows().set({{"b", "Beta"}, {"a", "Alpha"}}, "a");
  ASSERT_TRUE(tray::build_tray(host.app()));
  auto menu = current_menu(host);
  EXPECT_EQ(menu, concat({kHead,
                          {"submenu workflow-submenu Workflow", "  item workflow:b Beta", "  item workflow:a ✓ Alpha",
                           "  ---", "  item workflow:open Open Workflows…", "---"},
                          translate_lines("off"),
                          {"---"},
                          kTail}));
  // Ten top-level entries; the ellipses are the single character U+2026.
  EXPECT_EQ(host.icon()->menu()->entries.size(), 10u);
  EXPECT_NE(menu.back().find("Quit"), std::string::npos);
  // The built labels themselves, in bytes: each ends in the one character U+2026, not three full stops.
  std::vector<std::string> ellipsis_labels;
  // Collects the labels in menu order. The workflow submenu stands above the update item, which is
  // why "Open Workflows" comes first in the expected list.
  for (const auto& entry : host.icon()->menu()->entries) {
    if (const auto* item = std::get_if<platform::MenuItem>(&entry.value); item && item->id == "check-updates")
      ellipsis_labels.push_back(item->text);
    if (const auto* sub = std::get_if<platform::Submenu>(&entry.value); sub && sub->id == "workflow-submenu")
      for (const auto& inner : sub->entries)
        if (const auto* item = std::get_if<platform::MenuItem>(&inner.value); item && item->id == "workflow:open")
          ellipsis_labels.push_back(item->text);
  }
  // The bytes E2 80 A6 are the UTF-8 form of U+2026. Written as escapes, they do not depend on how
  // this source file is encoded.
  EXPECT_EQ(ellipsis_labels, (std::vector<std::string>{"Open Workflows\xE2\x80\xA6", "Check for Updates\xE2\x80\xA6"}));
}

// The rows share one host, so each row sets the items, the active id and the error anew. Passing
// no error clears the one an earlier row may have left.
TEST(TrayMenu, WorkflowSubmenuCases) {
  struct Case {
    std::string name;
    std::vector<WorkflowItem> items;
    std::optional<std::string> active;
    std::optional<std::string> active_error;
    Lines expected;  // the submenu's entries
  };
  // These two lines end the submenu in each case, even with no workflows, where the separator then
  // comes first.
  const Lines open{"  ---", "  item workflow:open Open Workflows…"};
  // A tick needs an id that matches exactly: "W1" does not mark "w1", and "gone" marks nothing. An
  // empty name still gets a row, which leaves the space after the id or the tick at the end of the
  // line. In the last case "w1" is stored as active but cannot be read, so its row stays unticked.
  std::vector<Case> cases{
      {"no workflows", {}, std::nullopt, std::nullopt, open},
      {"no active workflow", {{"w1", "One"}}, std::nullopt, std::nullopt, concat({{"  item workflow:w1 One"}, open})},
      {"active id of a deleted workflow",
       {{"w1", "One"}},
       "gone",
       std::nullopt,
       concat({{"  item workflow:w1 One"}, open})},
      {"active id differs in case", {{"w1", "One"}}, "W1", std::nullopt, concat({{"  item workflow:w1 One"}, open})},
      {"empty display name, active", {{"w1", ""}}, "w1", std::nullopt, concat({{"  item workflow:w1 ✓ "}, open})},
      {"empty display name, inactive",
       {{"w1", ""}},
       std::nullopt,
       std::nullopt,
       concat({{"  item workflow:w1 "}, open})},
      {"a workflow named open",
       {{"open", "Open"}},
       std::nullopt,
       std::nullopt,
       concat({{"  item workflow:open Open"}, open})},
      {"active id unreadable", {{"w1", "One"}}, "w1", "db locked", concat({{"  item workflow:w1 One"}, open})},
  };
  AppHost host({.build_tray = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, so that the text searched below holds only what this case logged.
    LogCapture log;
    host.workflows().set(c.items, c.active);
    host.workflows().fail_active(c.active_error);
    auto sub = build_workflow_submenu(host.app());
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->id, "workflow-submenu");
    EXPECT_EQ(sub->title, "Workflow");
    // Rendered as a menu of their own, the entries come out without an indent. The two spaces
    // added next bring them to the form they have inside the full menu.
    Lines lines = render(platform::Menu{sub->entries});
    for (auto& l : lines) l = "  " + l;
    EXPECT_EQ(lines, c.expected);
    // An unreadable active id costs only the tick. The submenu is still built, and the failure
    // shows up in the log alone.
    if (c.active_error) {
      EXPECT_NE(log.text().find("tray: failed to get active workflow: " + *c.active_error), std::string::npos);
    }
  }
}

TEST(TrayMenu, TranslateSubmenuCases) {
  struct Case {
    std::string name;
    std::optional<Json> enabled;  // stored under settings.translateEnabled
    std::optional<Json> target;   // stored under settings.translateTargetLanguage
    // Passed on to translate_lines. With "none" no row is expected to carry a tick, not even Off,
    // which is the outcome for a target the table does not have.
    std::string marked;
  };
  // The switch counts only as a JSON boolean, so the text "true" leaves translation off. A target
  // that is missing, empty or not a string falls back to english, while an unknown one is not
  // replaced. Capitals make a target unknown: "German" is not "german".
  std::vector<Case> cases{
      {"nothing stored", std::nullopt, std::nullopt, "off"},
      {"disabled with a target", false, "german", "off"},
      {"enabled with a target", true, "german", "german"},
      {"enabled without a target", true, std::nullopt, "english"},
      {"enabled with an empty target", true, "", "english"},
      {"enabled with a target that is not a string", true, 5, "english"},
      {"enabled with an unknown target", true, "klingon", "none"},
      {"enabled with a target in capitals", true, "German", "none"},
      {"enabled stored as text", "true", "german", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The dots belong to the key names. The store is one flat object, not a "settings" object
      // with members inside it.
      Json store = Json::object();
      if (c.enabled) store["settings.translateEnabled"] = *c.enabled;
      if (c.target) store["settings.translateTargetLanguage"] = *c.target;
      std::filesystem::create_directories(dir.path());
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before AppHost opens the folder.
      std::ofstream(dir.path() / settings::kStoreFileName) << store.dump();
    }
    AppHost host({.build_tray = false, .settings_folder = dir.path()});
    auto sub = build_translate_submenu(host.app());
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->id, "translate-submenu");
    // Wrapped in a menu of one entry, the submenu renders with its own title line and indented
    // rows, just as translate_lines gives them.
    Lines lines = render(platform::Menu{{platform::MenuEntry{*sub}}});
    EXPECT_EQ(lines, translate_lines(c.marked));
  }
}

// The separator below the workflow submenu goes with it, so ten entries become eight and no two
// separators meet.
TEST(TrayMenu, WithoutWorkflowSubmenu) {
  // No workflow store at all, and a store whose list fails to load, give the same eight entries.
  {
    AppHost host({.workflows = false});
    ASSERT_TRUE(host.build_result());
    EXPECT_EQ(current_menu(host), concat({kHead, translate_lines("off"), {"---"}, kTail}));
    EXPECT_EQ(host.icon()->menu()->entries.size(), 8u);
  }
  {
    AppHost host({.build_tray = false});
    // Has to be set before build_tray, which reads the list while it builds. The failed load is
    // logged, and the build still succeeds.
    host.workflows().fail_load("database error: disk I/O error");
    LogCapture log;
    ASSERT_TRUE(tray::build_tray(host.app()));
    EXPECT_EQ(current_menu(host), concat({kHead, translate_lines("off"), {"---"}, kTail}));
    EXPECT_NE(log.text().find("tray: failed to load workflows: database error: disk I/O error"), std::string::npos);
  }
}

TEST(TrayIcon, CreatedWithItsImageAndOptions) {
  AppHost host;
  ASSERT_TRUE(host.build_result());
  auto icon = host.icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->id(), "nuvek-tray");
  EXPECT_EQ(icon->width(), 32u);
  EXPECT_EQ(icon->height(), 32u);
  auto rgba = icon->rgba();
  // 32 × 32 pixels of 4 bytes each make 4096 bytes.
  ASSERT_EQ(rgba.size(), 4096u);
  bool opaque = true;
  // Alpha is the last of a pixel's four bytes, so the loop visits 3, 7, 11 and so on up to 4095.
  for (size_t i = 3; i < rgba.size(); i += 4) opaque = opaque && rgba[i] == 255;
  EXPECT_TRUE(opaque);
  EXPECT_FALSE(icon->tooltip());
  EXPECT_FALSE(icon->title());
  EXPECT_FALSE(icon->menu_on_left_click());
}

TEST(TrayIcon, BuildFailuresLeaveNoIcon) {
  AppHost host({.build_tray = false});
  (void)platform::tray_host(host.app());
  auto tray = platform::headless_tray(host.app());
  ASSERT_TRUE(tray);
  tray->fail_next_create_menu("menu: out of handles");
  auto r = tray::build_tray(host.app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu: out of handles");
  EXPECT_FALSE(host.icon());

  // The first failure was used up by the build above. This build therefore gets its menu and fails
  // one step later, at the icon.
  tray->fail_next_create_icon("tray: no notification area");
  r = tray::build_tray(host.app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tray: no notification area");
  EXPECT_FALSE(host.icon());

  // Without listeners registered, a change event rebuilds nothing (and finds no icon anyway).
  host.on_main([&] { (void)host.app().emit("workflows_changed", nullptr); });
  EXPECT_FALSE(host.icon());
}

TEST(TrayRebuild, FollowsEachChangeEventWithAWholeNewMenu) {
  AppHost host;
  // Changes the fake store silently. The menu shows Alpha only after an event has been handled.
  host.workflows().set({{"a", "Alpha"}}, std::nullopt);
  for (std::string_view event : {"workflows_changed", "active_workflow_changed", "translate_settings_changed"}) {
    SCOPED_TRACE(std::string(event));
    size_t before = host.icon()->menu_replacements();
    auto old_menu = host.icon()->menu();
    // The checks follow at once, so the rebuild has to be finished by the time emit returns on the
    // loop's thread.
    host.on_main([&] { (void)host.app().emit(event, nullptr); });
    EXPECT_EQ(host.icon()->menu_replacements(), before + 1);
    // After the first event the lines no longer change, so this compares which menu object is set
    // and not its content.
    EXPECT_NE(host.icon()->menu(), old_menu);
  }
  EXPECT_EQ(render(*host.icon()->menu())[2], "submenu workflow-submenu Workflow");
  EXPECT_EQ(render(*host.icon()->menu())[3], "  item workflow:a Alpha");
}

TEST(TrayRebuild, ListenerFailuresKeepTheOldMenu) {
  AppHost host;
  auto old_menu = host.icon()->menu();
  LogCapture log;
  host.tray()->fail_next_create_menu("no menu");
  host.on_main([&] { (void)host.app().emit("workflows_changed", nullptr); });
  // The second event gets past creating a menu and fails when it is set, so both ways a listener
  // can fail are covered, each with a message naming its event.
  host.tray()->fail_next_set_menu(kTrayId, "no set");
  host.on_main([&] { (void)host.app().emit("active_workflow_changed", nullptr); });
  EXPECT_EQ(host.icon()->menu(), old_menu);
  EXPECT_NE(log.text().find("tray: build_menu after workflows_changed failed: no menu"), std::string::npos);
  EXPECT_NE(log.text().find("tray: set_menu after active_workflow_changed failed: no set"), std::string::npos);
}

// The two errors are reported differently: a menu that cannot be built is logged by rebuild and
// returned, one that cannot be set is only returned.
TEST(TrayRebuild, ReportsItsErrors) {
  {
    AppHost host({.build_tray = false});
    EXPECT_TRUE(tray::rebuild(host.app()));  // no icon: nothing to do
  }
  AppHost host;
  auto old_menu = host.icon()->menu();
  {
    LogCapture log;
    host.tray()->fail_next_create_menu("no menu");
    auto r = tray::rebuild(host.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no menu");
    EXPECT_NE(log.text().find("tray::rebuild: build_menu failed: no menu"), std::string::npos);
  }
  {
    LogCapture log;
    host.tray()->fail_next_set_menu(kTrayId, "no set");
    auto r = tray::rebuild(host.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no set");
    EXPECT_EQ(log.text().find("no set"), std::string::npos);  // the caller logs it
  }
  // Neither failure above may have touched the menu in place.
  EXPECT_EQ(host.icon()->menu(), old_menu);

  // The translate settings changed from the dashboard: the menu shows the new choice once rebuild returns.
  ASSERT_TRUE(::nuvek::settings::detail::stored(host.settings()).set_bool("settings.translateEnabled", true));
  ASSERT_TRUE(
      ::nuvek::settings::detail::stored(host.settings()).set_string("settings.translateTargetLanguage", "polish"));
  ASSERT_TRUE(tray::rebuild(host.app()));
  auto lines = render(*host.icon()->menu());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  item translate:polish ✓ Polish"), lines.end());
}

}  // namespace
}  // namespace nuvek::tray::test
