// The desktop program as a user starts it: under an X server with a panel on the session bus it opens the
// dashboard, a second launch brings the dashboard forward, and the tray's "Quit" ends it with exit code 0. On a
// desktop with a window manager a minimised or closed dashboard comes back as the user left it, and the tray's
// menu changes without complaints from GTK.
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/session_bus.hpp"
#include "support/status_notifier.hpp"
#include "support/window_manager.hpp"
#include "support/xvfb.hpp"
#include "x_top_level.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  std::optional<::Window> top_level(const std::string& title) { return nuvek::test::find_top_level(d_, title); }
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

  // What a user does through the window manager: minimise, move, close with the title bar's button.
  void iconify(::Window w) {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XSync(d_, False);
  }
  void move(::Window w, int x, int y) {
    XMoveWindow(d_, w, x, y);
    XSync(d_, False);
  }
  void close(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager or the user
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }

  // The ICCCM state the window manager gives the window (1 normal, 3 iconic); nothing while it is withdrawn.
  std::optional<long> wm_state(::Window w) {
    const Atom state = XInternAtom(d_, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(d_, w, state, 0, 2, False, state, &type, &format, &count, &after, &data) == Success &&
        data && count >= 1)
      out = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return out;
  }
  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // Shown, not minimised, and with the keyboard focus.
  bool in_front(::Window w) { return viewable(w) && wm_state(w) == 1L && focus_in(w); }
  bool iconic(::Window w) { return wm_state(w) == 3L && !viewable(w); }
  // Where the window's content is on the screen and its size.
  std::pair<std::pair<int, int>, std::pair<int, int>> geometry(::Window w) {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return {{x, y}, {a.width, a.height}};
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_;
};

// The environment of a desktop session for `nuvek`: the X server, the session bus, and fresh XDG folders.
std::map<std::string, std::optional<std::string>> desktop_env(const TempDir& dir, const Xvfb& xvfb,
                                                              const SessionBus& bus) {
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

// Lines of GTK's own complaints in what the program wrote.
std::vector<std::string> gtk_complaints(Process& p) {
  std::vector<std::string> out;
  for (const auto* lines : {&p.stdout_lines(), &p.stderr_lines()})
    for (const auto& line : *lines)
      if (line.find("Gtk-CRITICAL") != std::string::npos || line.find("Gtk-WARNING") != std::string::npos)
        out.push_back(line);
  return out;
}

// A user's desktop: a window manager, a panel and the program with its dashboard loaded and its tray registered.
class DesktopSession : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_xvfb() || !have_dbus_daemon() || !have_openbox()) GTEST_SKIP() << "needs Xvfb, dbus-daemon and openbox";
    xvfb_ = start_xvfb();
    ASSERT_TRUE(xvfb_);
    bus_ = std::make_unique<SessionBus>();
    ASSERT_TRUE(bus_->ok());
    wm_ = std::make_unique<WindowManager>(xvfb_->display(), dir_.path());
    ASSERT_TRUE(wm_->ok()) << wm_->output();
    panel_ = std::make_unique<StatusNotifierWatcher>(bus_->address());
    ASSERT_TRUE(panel_->ok());
    env_ = desktop_env(dir_, *xvfb_, *bus_);
    nuvek_ = std::make_unique<Process>(NUVEK_BIN, std::vector<std::string>{}, env_);
    ASSERT_TRUE(nuvek_->wait_for_text("window main: page loaded", kProcessWait)) << nuvek_->all_output();
    x_ = std::make_unique<FocusProbe>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
    ASSERT_TRUE(eventually([&] { return (main_ = x_->top_level("Nuvek")) && x_->viewable(*main_); }, kProcessWait));
    ASSERT_TRUE(eventually([&] { return !panel_->items().empty(); }, kProcessWait)) << nuvek_->all_output();
    item_ = panel_->items().front();
  }
  void TearDown() override {
    x_.reset();
    nuvek_.reset();
    panel_.reset();
    wm_.reset();
    bus_.reset();
    xvfb_.reset();
  }

  // The tray menu's entry with this label, as the panel reads the menu now.
  std::optional<int32_t> entry(const std::string& label) {
    std::optional<int32_t> id;
    eventually(
        [&] {
          auto menu = panel_->menu(item_);
          const auto* node = menu ? find_label(*menu, label) : nullptr;
          if (node) id = node->id;
          return node != nullptr;
        },
        kProcessWait);
    return id;
  }
  bool click(const std::string& label) {
    auto id = entry(label);
    return id && panel_->click(item_, *id);
  }

  // Quits from the tray: the program ends with 0, and GTK never complained on the way.
  void quit() {
    ASSERT_TRUE(click("Quit"));
    EXPECT_EQ(nuvek_->wait_exit(kProcessWait), 0) << nuvek_->all_output();
    EXPECT_EQ(gtk_complaints(*nuvek_), std::vector<std::string>{});
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<WindowManager> wm_;
  std::unique_ptr<StatusNotifierWatcher> panel_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Process> nuvek_;
  std::unique_ptr<FocusProbe> x_;
  std::optional<::Window> main_;
  std::pair<std::string, std::string> item_;
};

TEST_F(DesktopSession, AMinimisedDashboardComesBackInFrontOnASecondLaunchAndFromTheTray) {
  x_->iconify(*main_);
  ASSERT_TRUE(eventually([&] { return x_->iconic(*main_); }, kProcessWait));
  Process second(NUVEK_BIN, {}, env_);
  EXPECT_EQ(second.wait_exit(kProcessWait), 0) << second.all_output();
  EXPECT_TRUE(eventually([&] { return x_->in_front(*main_); }, kProcessWait))
      << "after a second launch: state " << x_->wm_state(*main_).value_or(-1) << ", viewable " << x_->viewable(*main_)
      << ", focused " << x_->focus_in(*main_) << "\n"
      << nuvek_->all_output();

  x_->iconify(*main_);
  ASSERT_TRUE(eventually([&] { return x_->iconic(*main_); }, kProcessWait));
  ASSERT_TRUE(click("Open Nuvek"));
  EXPECT_TRUE(eventually([&] { return x_->in_front(*main_); }, kProcessWait))
      << "after \"Open Nuvek\": state " << x_->wm_state(*main_).value_or(-1) << ", viewable " << x_->viewable(*main_)
      << ", focused " << x_->focus_in(*main_);
  quit();
}

TEST_F(DesktopSession, AClosedDashboardOpensFromTheTrayWhereTheUserLeftIt) {
  const auto placed = x_->geometry(*main_);
  x_->move(*main_, placed.first.first + 137, placed.first.second + 91);
  ASSERT_TRUE(eventually([&] { return x_->geometry(*main_).first != placed.first; }, kProcessWait));
  const auto left = x_->geometry(*main_);
  x_->close(*main_);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*main_); }, kProcessWait));
  ASSERT_TRUE(click("Open Nuvek"));
  ASSERT_TRUE(eventually([&] { return x_->in_front(*main_); }, kProcessWait));
  EXPECT_TRUE(eventually([&] { return x_->geometry(*main_) == left; }, kProcessWait))
      << "left at " << left.first.first << "," << left.first.second << " " << left.second.first << "x"
      << left.second.second << ", back at " << x_->geometry(*main_).first.first << ","
      << x_->geometry(*main_).first.second << " " << x_->geometry(*main_).second.first << "x"
      << x_->geometry(*main_).second.second;
  quit();
}

TEST_F(DesktopSession, TheTrayHasNoTitleAndItsTranslateChoicesRebuildTheMenuCleanly) {
  EXPECT_EQ(panel_->text_property(item_, "Title"), std::string());
  ASSERT_TRUE(click("German"));
  ASSERT_TRUE(entry("\u2713 German")) << nuvek_->all_output();
  ASSERT_TRUE(click("Off"));
  ASSERT_TRUE(entry("\u2713 Off")) << nuvek_->all_output();
  quit();
}

TEST(DesktopProgram, OpensTheDashboardComesForwardOnASecondLaunchAndQuitsFromTheTray) {
  if (!have_xvfb() || !have_dbus_daemon()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  auto server = start_xvfb();
  ASSERT_TRUE(server);
  Xvfb& xvfb = *server;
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
  std::printf(
      "desktop start to dashboard loaded: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));

  FocusProbe x(xvfb.display());
  ASSERT_TRUE(x.ok());
  auto main = x.top_level("Nuvek");
  ASSERT_TRUE(main);
  x.focus_nowhere();
  ASSERT_FALSE(x.focus_in(*main));
  Process second(NUVEK_BIN, {}, env);
  EXPECT_EQ(second.wait_exit(kProcessWait), 0);
  EXPECT_TRUE(eventually([&] { return x.focus_in(*main); }, kProcessWait)) << "the dashboard did not come forward\n"
                                                                           << first.all_output();

  ASSERT_TRUE(eventually([&] { return !panel.items().empty(); }, kProcessWait)) << first.all_output();
  auto item = panel.items().front();
  std::optional<DbusMenuNode> menu;
  ASSERT_TRUE(eventually([&] {
    menu = panel.menu(item);
    return menu && find_label(*menu, "Quit");
  })) << item.first
      << item.second << " has " << (menu ? std::to_string(menu->children.size()) + " entries" : "no menu") << "\n"
      << first.all_output();
  ASSERT_TRUE(panel.click(item, find_label(*menu, "Quit")->id));
  EXPECT_EQ(first.wait_exit(kProcessWait), 0) << first.all_output();
}

// A desktop whose panel shows no StatusNotifierItems (no watcher on the bus): the tray falls back to a system-tray
// icon, and the program runs on until it is told to end.
TEST(DesktopProgram, RunsWithoutAPanelAndEndsOnSigterm) {
  if (!have_xvfb() || !have_dbus_daemon()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  auto server = start_xvfb();
  ASSERT_TRUE(server);
  Xvfb& xvfb = *server;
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
