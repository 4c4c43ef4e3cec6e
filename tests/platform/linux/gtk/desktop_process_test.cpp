// The desktop program as a user starts it: under an X server with a panel on the session bus it opens the
// dashboard, a second launch brings the dashboard forward, and the tray's "Quit" ends it with exit code 0.
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/status_notifier.hpp"
#include "support/xvfb.hpp"
#include "x_top_level.hpp"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace nuvek::test {
namespace {

// The top-level window titled `title`, and whether the input focus is in it.
class FocusProbe {
 public:
  explicit FocusProbe(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~FocusProbe() {
    if (d_) XCloseDisplay(d_);
  }
  std::optional<::Window> top_level(const std::string& title) {
    return nuvek::test::find_top_level(d_, title);
  }
  // True when the focus window is `top` or inside it.
  bool focus_in(::Window top) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    for (::Window w = focus; w && w != PointerRoot;) {
      if (w == top) return true;
      ::Window root, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      w = parent;
    }
    return false;
  }
  // Takes the focus away from every window (not to the pointer's root, where focus would follow the pointer into
  // the dashboard).
  void focus_nowhere() {
    XSetInputFocus(d_, None, RevertToNone, CurrentTime);
    XSync(d_, False);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_;
};

// The environment of a desktop session for `nuvek`: the X server, the session bus, and fresh XDG folders.
std::map<std::string, std::optional<std::string>> desktop_env(const TempDir& dir, const Xvfb& xvfb, const SessionBus& bus) {
  std::filesystem::create_directories(dir.path() / "run");
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
  return {
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
      {"HOME", dir.path().string()},
      {"DISPLAY", xvfb.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"NUVEK_HEADLESS", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
      {"NO_COLOR", "1"},
      {"NUVEK_LOG", std::nullopt},
  };
}

TEST(DesktopProgram, OpensTheDashboardComesForwardOnASecondLaunchAndQuitsFromTheTray) {
  if (!have_xvfb() || !have_dbus_daemon()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  SessionBus bus;
  ASSERT_TRUE(bus.ok());
  StatusNotifierWatcher panel(bus.address());
  ASSERT_TRUE(panel.ok());
  TempDir dir;
  const auto env = desktop_env(dir, xvfb, bus);
  const auto started = std::chrono::steady_clock::now();
  Process first(NUVEK_BIN, {}, env);
  ASSERT_TRUE(first.wait_for_text("window main: page loaded", kProcessWait)) << first.all_output();
  // Reported, never asserted: the time from the start to the dashboard's load, which the benchmark runs read.
  std::printf("desktop start to dashboard loaded: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count()));

  FocusProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());
  auto main = x.top_level("Nuvek");
  ASSERT_TRUE(main);
  x.focus_nowhere();
  ASSERT_FALSE(x.focus_in(*main));
  Process second(NUVEK_BIN, {}, env);
  EXPECT_EQ(second.wait_exit(kProcessWait), 0);
  EXPECT_TRUE(eventually([&] { return x.focus_in(*main); }, kProcessWait))
      << "the dashboard did not come forward\n" << first.all_output();

  ASSERT_TRUE(eventually([&] { return !panel.items().empty(); }, kProcessWait)) << first.all_output();
  auto item = panel.items().front();
  std::optional<DbusMenuNode> menu;
  ASSERT_TRUE(eventually([&] {
    menu = panel.menu(item);
    return menu && find_label(*menu, "Quit");
  })) << item.first << item.second << " has " << (menu ? std::to_string(menu->children.size()) + " entries" : "no menu")
      << "\n" << first.all_output();
  ASSERT_TRUE(panel.click(item, find_label(*menu, "Quit")->id));
  EXPECT_EQ(first.wait_exit(kProcessWait), 0) << first.all_output();
}

// A desktop whose panel shows no StatusNotifierItems (no watcher on the bus): the tray falls back to a system-tray
// icon, and the program runs on until it is told to end.
TEST(DesktopProgram, RunsWithoutAPanelAndEndsOnSigterm) {
  if (!have_xvfb() || !have_dbus_daemon()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  SessionBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir dir;
  Process nuvek(NUVEK_BIN, {}, desktop_env(dir, xvfb, bus));
  ASSERT_TRUE(nuvek.wait_for_text("window main: page loaded", kProcessWait)) << nuvek.all_output();
  nuvek.signal(SIGTERM);
  EXPECT_EQ(nuvek.wait_exit(kProcessWait), 0) << nuvek.all_output();
}

}  // namespace
}  // namespace nuvek::test
