// What a click on a menu entry or on the icon does.
#include "support.hpp"
#include "settings/stored_form_internal.hpp"

#include "runtime/clock.hpp"

#include <algorithm>
#include <fstream>

namespace nuvek::tray::test {
namespace {

using domain::EngineState;
using platform::TrayIconEvent;

// Keeps the order of the requests, so comparing with show, set_focus also proves that the window
// was shown before it took focus.
std::vector<std::string> window_ops(const platform::HeadlessWindow& w) {
  std::vector<std::string> out;
  for (const auto& r : w.requests()) out.push_back(r.op);
  return out;
}

// Compares whole rendered lines, indentation and check mark included. A marked and an unmarked
// entry are therefore different lines, and finding one says nothing about the other.
bool has_line(const platform::Menu& menu, std::string_view line) {
  auto lines = render(menu);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TrayActions, OpenShowsAndFocusesTheDashboard) {
  AppHost host;
  host.click("open");
  // The whole list is compared, so an extra window request would fail as well.
  EXPECT_EQ(window_ops(host.main_window()), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(*host.main_window().is_visible());
  EXPECT_TRUE(host.main_window().focused());
  // The same entry without a dashboard window does nothing (and does not fail).
  AppHost bare({.main_window = false});
  bare.click("open");
  EXPECT_TRUE(bare.events("navigate").empty());
}

// Nothing is being processed: the loop ends at once, with no confirmation and no engine command. Even a recording
// is left as it is.
TEST(TrayActions, QuitEndsTheEventLoopWithCodeZero) {
  // Processing is left out of this list because it is the state in which quitting waits.
  for (EngineState state : {EngineState::Idle, EngineState::Recording, EngineState::Error}) {
    SCOPED_TRACE(std::string(domain::to_wire(state)));
    AppHost host;
    auto clock = runtime::ManualClock::create();
    // Put in place before the click, so that a wait, if one began, would park on this clock and
    // show up in the sleepers count.
    host.app().manage<runtime::Clock>(clock);
    host.engine().publish(state);
    ASSERT_TRUE(host.tray()->click_menu_item(host.app(), kTrayId, "quit"));
    // The exit code is polled for, since it need not be there yet when the click returns.
    ASSERT_TRUE(eventually([&] { return host.exit_code().has_value(); }));
    EXPECT_EQ(*host.exit_code(), 0);
    EXPECT_EQ(clock->sleepers(), 0u);
    // An empty list means that not even a stop was sent, so a running recording gets no command
    // from quitting.
    EXPECT_TRUE(host.engine().commands().empty());
  }
  // Without an engine there is nothing to wait for either.
  AppHost bare({.engine = false});
  ASSERT_TRUE(bare.tray()->click_menu_item(bare.app(), kTrayId, "quit"));
  ASSERT_TRUE(eventually([&] { return bare.exit_code().has_value(); }));
  EXPECT_EQ(*bare.exit_code(), 0);
}

// A dictation being processed gets up to five seconds of the runtime's (here virtual) time to store what was
// said before the loop ends: it ends as soon as the engine leaves processing, or at the limit with a warning.
TEST(TrayActions, QuitWaitsForADictationBeingProcessed) {
  // The ways the wait can end: the engine goes idle, it falls into an error, or it stays in
  // processing until the limit.
  enum class Then { Stored, FailedInto, TimeRunsOut };
  for (Then then : {Then::Stored, Then::FailedInto, Then::TimeRunsOut}) {
    SCOPED_TRACE(static_cast<int>(then));
    // Declared before the host and so destroyed after it, which keeps the capture alive while the
    // host shuts down.
    LogCapture log;
    AppHost host;
    auto clock = runtime::ManualClock::create();
    host.app().manage<runtime::Clock>(clock);
    // Published before the click, because quitting decides whether to wait by the engine's state.
    host.engine().publish(EngineState::Processing);
    ASSERT_TRUE(host.tray()->click_menu_item(host.app(), kTrayId, "quit"));
    // The hand-shake: the wait has parked on the clock before the clock moves.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    // Stops one millisecond short of the limit. The loop must still run here, which rules out a
    // wait that is too short; the last case then adds that millisecond and reaches the limit
    // exactly.
    clock->advance(kQuitProcessingWait - std::chrono::milliseconds(1));
    EXPECT_TRUE(host.loop_still_runs());
    switch (then) {
      case Then::Stored: host.engine().publish(EngineState::Idle); break;
      // An error also counts as having left processing: the loop ends at once and without the
      // warning.
      case Then::FailedInto: host.engine().publish(EngineState::Error); break;
      case Then::TimeRunsOut: clock->advance(std::chrono::milliseconds(1)); break;
    }
    ASSERT_TRUE(eventually([&] { return host.exit_code().has_value(); }));
    EXPECT_EQ(*host.exit_code(), 0);
    // When the engine finishes early, the wait must also leave the clock and not stay parked until
    // its deadline.
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_TRUE(host.engine().commands().empty());
    const bool warned =
        log.text().find("tray: quitting before the dictation being processed was stored") != std::string::npos;
    // Checked in both directions: the warning appears when time runs out and is absent in the
    // other two cases.
    EXPECT_EQ(warned, then == Then::TimeRunsOut) << log.text();
  }
}

TEST(TrayActions, ToggleDrivesTheEngineByItsState) {
  struct Case {
    EngineState state;
    std::vector<std::string> commands;
  };
  // Toggling after an error starts a new recording, just as from idle. While a dictation is being
  // processed there is nothing sensible to start or stop, so no command is sent.
  std::vector<Case> cases{
      {EngineState::Idle, {"start"}},
      {EngineState::Recording, {"stop"}},
      {EngineState::Error, {"start"}},
      {EngineState::Processing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(domain::to_wire(c.state)));
    AppHost host;
    LogCapture log;
    host.engine().publish(c.state);
    host.click("toggle");
    if (c.commands.empty()) {
      // Nothing to wait for: give the task time to act wrongly, then look.
      std::this_thread::sleep_for(100ms);
    } else {
      // The wait is just for a first command; the comparison below then checks which one it was
      // and that nothing else had arrived with it.
      ASSERT_TRUE(eventually([&] { return !host.engine().commands().empty(); }));
    }
    EXPECT_EQ(host.engine().commands(), c.commands);
    // The entry reads the same in every state: the engine's changes rebuild nothing.
    EXPECT_EQ(host.icon()->menu_replacements(), 0u);
    // Looks for the module's name in the log, so a tray message of any wording fails the case, not
    // just a known one.
    EXPECT_EQ(log.text().find("nuvek_core::tray"), std::string::npos) << log.text();
  }
}

TEST(TrayActions, ToggleLogsARefusal) {
  AppHost host;
  LogCapture log;
  // From here on the engine turns commands down. The state is still idle, so the first toggle asks
  // for a start.
  host.engine().refuse = true;
  host.click("toggle");
  // Waits for the fixed front part first; the next check then names the full reason, so a changed
  // reason fails at once instead of running into the timeout.
  ASSERT_TRUE(eventually([&] { return log.text().find("tray start_recording failed: ") != std::string::npos; }));
  EXPECT_NE(log.text().find("tray start_recording failed: invalid transition from Idle"), std::string::npos);
  // The state is set by hand because the refused start did not change it. The same menu entry now
  // takes the stop branch.
  host.engine().publish(EngineState::Recording);
  host.click("toggle");
  ASSERT_TRUE(eventually([&] { return log.text().find("tray stop_recording failed: ") != std::string::npos; }));
  EXPECT_NE(log.text().find("tray stop_recording failed: invalid transition from Recording"), std::string::npos);
}

TEST(TrayActions, ToggleWithoutEngineDoesNothing) {
  AppHost host({.engine = false});
  LogCapture log;
  host.click("toggle");
  // With no engine to drive, the click must leave no tray message in the log either.
  EXPECT_EQ(log.text().find("nuvek_core::tray"), std::string::npos);
}

TEST(TrayActions, CheckUpdatesShowsSettingsAndRunsTheCheck) {
  for (bool with_main : {true, false}) {
    SCOPED_TRACE(with_main ? "with the dashboard" : "without the dashboard");
    AppHost host({.main_window = with_main});
    // This one click has separate effects: it shows the dashboard if there is one, sends the
    // navigation event and starts the check.
    host.click("check-updates");
    if (with_main) {
      EXPECT_EQ(window_ops(host.main_window()), (std::vector<std::string>{"show", "set_focus"}));
    }
    // The event is sent even when no dashboard window exists, so this part is checked for both
    // hosts.
    auto nav = host.events("navigate");
    ASSERT_EQ(nav.size(), 1u);
    EXPECT_EQ(nav[0].payload, Json("/settings"));
    // The check need not have begun when the click returns, hence the polling.
    ASSERT_TRUE(eventually([&] { return host.update_checks() == 1; }));
    // The check is over only once it has reported; the host must not go while it is still on its way.
    ASSERT_TRUE(eventually([&] {
      // The default covers a status event without a phase, which then simply does not match.
      for (const auto& e : host.events("update-status-event"))
        if (e.payload.value("phase", "") == "upToDate") return true;
      return false;
    }));
  }
}

TEST(TrayActions, OpenWorkflowsNavigatesAndNeverActivates) {
  AppHost host;
  // A workflow whose id is "open" makes the menu id "workflow:open", the same as that of the fixed
  // entry that opens the workflows page.
  host.workflows().set({{"open", "A workflow called open"}}, std::nullopt);
  // The new list reaches the menu through this event; setting the store alone leaves the menu as
  // it was.
  host.on_main([&] { (void)host.app().emit("workflows_changed", nullptr); });
  host.click("workflow:open");
  EXPECT_EQ(window_ops(host.main_window()), (std::vector<std::string>{"show", "set_focus"}));
  auto nav = host.events("navigate");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav[0].payload, Json("/workflows"));
  // On the clash of ids the fixed entry wins: the page is opened, and the workflow of that name is
  // not activated.
  EXPECT_TRUE(host.workflows().activations().empty());
}

TEST(TrayActions, WorkflowEntryActivatesAndTheMenuFollows) {
  AppHost host;
  host.workflows().set({{"a", "Alpha"}, {"b", "Beta"}}, "a");
  host.on_main([&] { (void)host.app().emit("workflows_changed", nullptr); });
  // No event is sent by the test after this click, so the moved check mark below shows that
  // activation itself leads to a new menu.
  host.click("workflow:b");
  EXPECT_EQ(host.workflows().activations(), std::vector<std::string>{"b"});
  EXPECT_TRUE(has_line(*host.icon()->menu(), "  item workflow:b ✓ Beta"));
  // The former active entry must appear without its mark; looking for the new mark alone would
  // miss a menu with two.
  EXPECT_TRUE(has_line(*host.icon()->menu(), "  item workflow:a Alpha"));
}

TEST(TrayActions, WorkflowEntryOfADeletedWorkflowIsLogged) {
  AppHost host;
  host.workflows().set({{"a", "Alpha"}, {"b", "Beta"}}, "a");
  // The order matters: the menu is built while both workflows exist, and the later change is made
  // without an event, so the entry for "b" goes stale.
  host.on_main([&] { (void)host.app().emit("workflows_changed", nullptr); });
  host.workflows().set({{"a", "Alpha"}}, "a");  // deleted elsewhere; the menu still offers it
  LogCapture log;
  host.click("workflow:b");
  EXPECT_NE(log.text().find("tray: set_active(b) failed: workflow not found: b"), std::string::npos);
  // The failed activation must not clear or change the workflow that was active before.
  EXPECT_EQ(*host.workflows().active_id(), std::optional<std::string>("a"));
}

TEST(TrayActions, WorkflowEntryWithoutWorkflowStoreDoesNothing) {
  AppHost host({.workflows = false});
  LogCapture log;
  // Goes straight to the handler, so the menu does not have to offer such an entry.
  host.on_main([&] { on_tray_menu_event(host.app(), {"workflow:a"}); });
  EXPECT_EQ(log.text().find("nuvek_core::tray"), std::string::npos);
}

TEST(TrayActions, TranslateEntriesStoreEmitAndRebuild) {
  // The first part describes the settings before the click, the second what must be stored and
  // shown after it. An absent target and an empty one are separate starting points.
  struct Case {
    std::string name;
    std::optional<std::string> stored_target;
    bool stored_enabled;
    std::string click;
    bool enabled;
    std::string target;
    std::string marked_line;
  };
  // Switching off also writes a target. A stored "german" is kept, while a missing or empty one
  // becomes "english". Choosing a language switches translation on, even if it was off before.
  std::vector<Case> cases{
      {"off with nothing stored", std::nullopt, false, "translate:off", false, "english", "  item translate:off ✓ Off"},
      {"off keeps the stored target", "german", true, "translate:off", false, "german", "  item translate:off ✓ Off"},
      {"off with an empty target", "", true, "translate:off", false, "english", "  item translate:off ✓ Off"},
      {"a language while disabled", std::nullopt, false, "translate:german", true, "german",
       "  item translate:german ✓ German"},
      {"the language already marked", "french", true, "translate:french", true, "french",
       "  item translate:french ✓ French"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHost host;
    // Skipped for an absent target, so that the key stays unset and is not stored as an empty
    // string.
    if (c.stored_target) {
      ASSERT_TRUE(::nuvek::settings::detail::stored(host.settings())
                      .set_string("settings.translateTargetLanguage", *c.stored_target));
    }
    ASSERT_TRUE(
        ::nuvek::settings::detail::stored(host.settings()).set_bool("settings.translateEnabled", c.stored_enabled));
    // Counted after the setup and before the click, so rebuilds that happened earlier do not enter
    // the comparison.
    size_t before = host.icon()->menu_replacements();
    host.click(c.click);
    EXPECT_EQ(::nuvek::settings::detail::stored(host.settings()).get_bool("settings.translateEnabled"), c.enabled);
    EXPECT_EQ(::nuvek::settings::detail::stored(host.settings()).get_string("settings.translateTargetLanguage"),
              c.target);
    // One event per click, with a null payload: listeners learn that something changed and have to
    // read the settings themselves.
    auto changed = host.events("translate_settings_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].payload.is_null());
    // Once by the listener during the emission, once by the entry itself.
    EXPECT_EQ(host.icon()->menu_replacements(), before + 2);
    const auto& menu = *host.icon()->menu();
    EXPECT_TRUE(has_line(menu, c.marked_line));
    // The unmarked Off line must be there when translation is on and gone when it is off, which
    // shows that Off carries the mark in exactly one of the two states.
    EXPECT_EQ(has_line(menu, "  item translate:off Off"), c.enabled);
    if (!c.enabled) {
      // Switched off, the kept language carries no mark.
      auto row = std::find_if(kTranslateTargets.begin(), kTranslateTargets.end(),
                              [&](const TranslateTarget& t) { return t.code == c.target; });
      // Asserted because the next line reads the label through this iterator.
      ASSERT_NE(row, kTranslateTargets.end());
      EXPECT_TRUE(has_line(menu, "  item translate:" + c.target + " " + std::string(row->label)));
    }
  }
}

// Neither a failed write nor a failed menu build may stop the steps after it: both settings are
// tried, the event goes out, and the entry still rebuilds the menu.
TEST(TrayActions, TranslateStepsGoOnAfterFailedWrites) {
  TempDir dir;
  std::ofstream(dir.path() / "not-a-folder") << "x";  // the store cannot be saved beneath a file
  AppHost host({.settings_folder = dir.path() / "not-a-folder"});
  LogCapture log;
  size_t before = host.icon()->menu_replacements();
  host.click("translate:german");
  EXPECT_NE(log.text().find("tray: translate set_bool failed: "), std::string::npos);
  // The second message proves that the target was still tried after the enabled flag could not be
  // stored.
  EXPECT_NE(log.text().find("tray: translate set_string failed: "), std::string::npos);
  // Listeners are told although nothing was saved, and the menu is replaced the usual two times.
  EXPECT_EQ(host.events("translate_settings_changed").size(), 1u);
  EXPECT_EQ(host.icon()->menu_replacements(), before + 2);

  // The failure applies to the next build alone. The listener runs during the emission and so uses
  // it up before the entry builds its own menu.
  host.tray()->fail_next_create_menu("no menu");  // the listener's build fails; the entry's own one succeeds
  host.click("translate:off");
  EXPECT_NE(log.text().find("tray: build_menu after translate_settings_changed failed: no menu"), std::string::npos);
  // This time the menu is built but cannot be put on the icon, which has its own message in the
  // log.
  host.tray()->fail_next_set_menu(kTrayId, "no set");
  host.click("translate:off");
  EXPECT_NE(log.text().find("tray: set_menu after translate_settings_changed failed: no set"), std::string::npos);
}

TEST(TrayActions, UnknownIdsAreIgnored) {
  AppHost host;
  LogCapture log;
  size_t before = host.icon()->menu_replacements();
  // Near misses of real ids: a capital letter, a trailing space, and the two prefixes without
  // their colon. Matching has to be exact, so "quit " must not end the program.
  for (std::string_view id : {"", "bogus", "Open", "translate", "workflow", "quit "}) {
    host.on_main([&] { on_tray_menu_event(host.app(), {std::string(id)}); });
  }
  // No exit code, no window request, no new menu and no log line: an unknown id leaves no trace in
  // any of these.
  EXPECT_FALSE(host.exit_code());
  EXPECT_TRUE(host.main_window().requests().empty());
  EXPECT_EQ(host.icon()->menu_replacements(), before);
  EXPECT_EQ(log.text().find("nuvek_core::tray"), std::string::npos);
}

TEST(TrayIconClicks, OnlyALeftReleaseShowsTheDashboard) {
  struct Case {
    std::string name;
    TrayIconEvent event;
    bool shows;
    bool opens_menu;
  };
  using K = TrayIconEvent::Kind;
  using B = platform::MouseButton;
  using S = platform::MouseButtonState;
  // Pressing and releasing arrive as two click events, so reacting to the release alone shows the
  // window once per click. The rows for enter, move, leave and double click also carry a left
  // button in the up state, which means the kind of event must be checked and not just the button.
  std::vector<Case> cases{
      {"left up", {K::Click, "", B::Left, S::Up, {}}, true, false},
      {"left down", {K::Click, "", B::Left, S::Down, {}}, false, false},
      {"right up", {K::Click, "", B::Right, S::Up, {}}, false, true},
      {"middle up", {K::Click, "", B::Middle, S::Up, {}}, false, false},
      {"double click", {K::DoubleClick, "", B::Left, S::Up, {}}, false, false},
      {"enter", {K::Enter, "", B::Left, S::Up, {}}, false, false},
      {"move", {K::Move, "", B::Left, S::Up, {}}, false, false},
      {"leave", {K::Leave, "", B::Left, S::Up, {}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHost host;
    host.icon_event(c.event);
    // Rows that do not show the dashboard expect an empty list, so a stray focus request fails
    // too.
    const std::vector<std::string> expected_ops =
        c.shows ? std::vector<std::string>{"show", "set_focus"} : std::vector<std::string>{};
    EXPECT_EQ(window_ops(host.main_window()), expected_ops);
    // Counted for all rows, so a left click that opened the menu besides showing the window would
    // fail.
    EXPECT_EQ(host.icon()->menu_openings(), c.opens_menu ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nuvek::tray::test
