// The packaged windows as the X server sees them: sizes and size hints, the overlay's state, its first
// invisibility and its placement, and a screenshot of the dashboard.
#include "desktop_fixture.hpp"
#include "x_top_level.hpp"

#include "config/app_context.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gmock/gmock.h>

#include <fstream>
#include <set>

namespace nuvek::platform::desktop::test {
namespace {

// Reads what a window manager would read.
class XReader {
 public:
  explicit XReader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XReader() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  std::optional<::Window> top_level(const std::string& title) { return nuvek::test::find_top_level(d_, title); }
  XWindowAttributes attributes(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return a;
  }
  std::pair<int, int> origin(::Window w) {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  XSizeHints size_hints(::Window w) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(d_, w, &hints, &supplied);
    return hints;
  }
  std::set<std::string> atoms(::Window w, const char* property) {
    std::set<std::string> out;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      auto* list = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(d_, list[i]);
        out.insert(name);
        XFree(name);
      }
      XFree(data);
    }
    return out;
  }
  std::optional<long> cardinal(::Window w, const char* property) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      if (count == 1) out = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    return out;
  }
  // The first five longs of the Motif hints: flags, functions, decorations, input mode, status.
  std::vector<long> motif_hints(::Window w) {
    Atom atom = XInternAtom(d_, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d_, w, atom, 0, 5, False, atom, &type, &format, &count, &after, &data) == Success && data) {
      auto* v = reinterpret_cast<long*>(data);
      out.assign(v, v + count);
      XFree(data);
    }
    return out;
  }
  // The root window's pixels as a PPM file; the number of distinct colours.
  size_t screenshot(const std::string& path) {
    ::Window root = DefaultRootWindow(d_);
    XWindowAttributes a = attributes(root);
    XImage* image = XGetImage(d_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::set<unsigned long> colours;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << a.width << " " << a.height << "\n255\n";
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        colours.insert(p & 0xffffff);
        char rgb[3] = {static_cast<char>((p >> 16) & 0xff), static_cast<char>((p >> 8) & 0xff),
                       static_cast<char>(p & 0xff)};
        out.write(rgb, 3);
      }
    XDestroyImage(image);
    return colours.size();
  }

 private:
  Display* d_;
};

class DesktopWindowsTest : public DesktopFixture {
 protected:
  AppHandle start_packaged() {
    auto config = config::app_context();
    EXPECT_TRUE(config.has_value());
    return start(std::move(*config));
  }
};

TEST_F(DesktopWindowsTest, TheWindowsAreMadeFromThePackagedDefinitions) {
  auto app = start_packaged();
  XReader x(xvfb_->display());
  ASSERT_TRUE(x.ok());
  std::optional<::Window> main, overlay;
  ASSERT_TRUE(nuvek::test::eventually(
      [&] {
        main = x.top_level("Nuvek");
        overlay = x.top_level("Nuvek Overlay");
        return main && overlay && x.attributes(*main).map_state == IsViewable;
      },
      std::chrono::seconds(120)));

  // The dashboard: its size, a minimum and no maximum.
  auto main_attributes = x.attributes(*main);
  EXPECT_EQ(main_attributes.width, 1100);
  EXPECT_EQ(main_attributes.height, 720);
  auto main_hints = x.size_hints(*main);
  ASSERT_TRUE(main_hints.flags & PMinSize);
  EXPECT_EQ(main_hints.min_width, 880);
  EXPECT_EQ(main_hints.min_height, 560);
  EXPECT_FALSE(main_hints.flags & PMaxSize);

  // The overlay exists, invisible, until the core shows it.
  EXPECT_EQ(x.attributes(*overlay).map_state, IsUnmapped);
  EXPECT_EQ(app.get_window("overlay")->is_visible(), false);
  // Its monitor, as placement reads it: the whole virtual screen, scale 1.
  auto monitor = app.get_window("overlay")->current_monitor();
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1024, 768}));
  EXPECT_EQ((*monitor)->scale_factor, 1.0);

  ASSERT_TRUE(app.get_window("overlay")->set_position({412, 634}));
  ASSERT_TRUE(app.get_window("overlay")->show());
  ASSERT_TRUE(nuvek::test::eventually([&] { return x.attributes(*overlay).map_state == IsViewable; }));
  ASSERT_TRUE(nuvek::test::eventually([&] {
    return x.origin(*overlay) == std::pair{412, 634};
  })) << x.origin(*overlay).first
      << "," << x.origin(*overlay).second;
  auto overlay_attributes = x.attributes(*overlay);
  EXPECT_EQ(overlay_attributes.width, 200);
  EXPECT_EQ(overlay_attributes.height, 54);
  EXPECT_EQ(overlay_attributes.depth, 32) << "an RGBA visual";
  // Not resizable: the minimum is the maximum.
  auto overlay_hints = x.size_hints(*overlay);
  ASSERT_TRUE((overlay_hints.flags & PMinSize) && (overlay_hints.flags & PMaxSize));
  EXPECT_EQ(overlay_hints.min_width, 200);
  EXPECT_EQ(overlay_hints.max_width, 200);
  EXPECT_EQ(overlay_hints.min_height, 54);
  EXPECT_EQ(overlay_hints.max_height, 54);
  EXPECT_THAT(x.atoms(*overlay, "_NET_WM_STATE"),
              testing::IsSupersetOf({"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}));
  EXPECT_THAT(x.atoms(*main, "_NET_WM_STATE"), testing::Not(testing::Contains("_NET_WM_STATE_ABOVE")));
  // No title bar or frame (decorations off in the Motif hints), and no focus when it is shown.
  auto motif = x.motif_hints(*overlay);
  ASSERT_GE(motif.size(), 3u);
  EXPECT_EQ(motif[2], 0);
  EXPECT_EQ(x.cardinal(*overlay, "_NET_WM_USER_TIME"), 0L);

  EXPECT_FALSE(app.get_window("overlay")->set_backdrop("acrylic", {}));
  ASSERT_TRUE(app.get_window("overlay")->hide());
  ASSERT_TRUE(nuvek::test::eventually([&] { return x.attributes(*overlay).map_state == IsUnmapped; }));
}

TEST_F(DesktopWindowsTest, TheDashboardIsOnTheScreen) {
  start_packaged();
  XReader x(xvfb_->display());
  ASSERT_TRUE(x.ok());
  const std::string file = std::string(NUVEK_BINARY_DIR) + "/desktop-dashboard.ppm";
  // The page draws some time after it loads: wait for the screen to show more than a few colours (the empty
  // screen is one, a blank window two).
  size_t colours = 0;
  EXPECT_TRUE(nuvek::test::eventually([&] { return (colours = x.screenshot(file)) > 16; }, std::chrono::seconds(120)))
      << colours << " colours in " << file;
}

}  // namespace
}  // namespace nuvek::platform::desktop::test
