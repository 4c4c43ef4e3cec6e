// The paste step through the real X11 layers into the applications a user dictates into, on a desktop with a
// window manager: terminals (xterm, and a VTE terminal) that take Ctrl+V as a control character, a GTK entry
// and a text field of a Chromium page. The text arrives whole, the submit key follows it, and afterwards the
// clipboard and the primary selection hold what they held before.
#include "paste/paste.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/syncing_clipboard_manager.hpp"
#include "support/process.hpp"
#include "support/window_manager.hpp"
#include "support/x11_test_client.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace nuvek::platform {
namespace {

using namespace std::chrono_literals;
using paste::AutoSubmitKey;
using paste::PasteMethod;

constexpr std::string_view kDictated = "Dictated into it: Привіт, 42 ✓";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One application under test: how it is started, the WM_CLASS its window has, and what it shows received.
struct X11Application {
  std::string name;
  std::string window_class;
  AutoSubmitKey submit;
  std::string expected;  // what the application must show once the paste (and its submit key) went through
  friend void PrintTo(const X11Application& a, std::ostream* os) { *os << a.name; }
};

class X11Desktop : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb() || !test::have_openbox()) GTEST_SKIP() << "needs Xvfb and openbox";
    xvfb_ = test::start_xvfb();
    ASSERT_TRUE(xvfb_) << "Xvfb did not start";
    test::report_lost_x_connections([xvfb = xvfb_.get()] { return xvfb->unread_output(); });
    options_.display = xvfb_->display();
    auto clipboard = X11Clipboard::open(options_);
    ASSERT_TRUE(clipboard) << clipboard.error();
    clipboard_ = *clipboard;
    auto keys = XTestKeySynthFactory::open(options_, clipboard_);
    ASSERT_TRUE(keys) << keys.error();
    keys_ = *keys;
    probe_ = std::make_unique<test::X11Probe>(xvfb_->display());
    ASSERT_TRUE(probe_->ok());
    wm_ = std::make_unique<test::WindowManager>(xvfb_->display(), dir_.path());
    ASSERT_TRUE(wm_->ok()) << wm_->output();
  }
  void TearDown() override {
    // The runtime goes first: a paste's follow-up (the submit key, the restore) may still be sending on a
    // connection of its own when the test has seen its effect, and it holds the layers until it ends.
    rt_.reset();
    app_.reset();
    owners_.clear();
    wm_.reset();
    probe_.reset();
    keys_.reset();
    clipboard_.reset();
    test::report_lost_x_connections(nullptr);
    xvfb_.reset();
  }

  std::map<std::string, std::optional<std::string>> app_env() {
    return {{"DISPLAY", xvfb_->display()},
            {"HOME", dir_.path().string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"}};
  }

  // Starts the application; it has the keyboard focus and is ready for input when this returns true.
  bool start(const X11Application& a) {
    received_ = dir_.path() / "received";
    // The terminal's input as it comes, without the line discipline: a ^V shows as itself, and the text shows
    // before its submit key.
    const std::string cat = "stty raw -echo -iexten; exec cat > '" + received_.string() + "'";
    if (a.name == "xterm") {
      app_ = std::make_unique<test::Process>("/usr/bin/xterm", std::vector<std::string>{"-e", "/bin/sh", "-c", cat},
                                             app_env());
    } else if (a.name == "vte") {
      // Sakura parses its command line as a shell would.
      app_ = std::make_unique<test::Process>("/usr/bin/sakura",
                                             std::vector<std::string>{"-x", "/bin/sh -c \"" + cat + "\""}, app_env());
    } else if (a.name == "gtk_entry") {
      app_ = std::make_unique<test::Process>(NUVEK_GTK_ENTRY_BIN, std::vector<std::string>{}, app_env());
      if (!app_->wait_for_text("focused", test::kProcessWait)) return false;
    } else {
      // The page's title shows what its text field holds; it is "ready" once the field has the focus.
      const std::string page =
          "<!doctype html><meta charset=utf-8><textarea id=t></textarea><script>"
          "t.addEventListener('input',()=>{document.title='text:'+t.value});"
          "t.focus();document.title=document.activeElement===t?'ready':'unfocused';</script>";
      app_ = std::make_unique<test::Process>(
          "/usr/bin/chromium",
          std::vector<std::string>{"--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--disable-quic", "--password-store=basic", "--ozone-platform=x11",
                                   "--proxy-server=127.0.0.1:9",
                                   "--user-data-dir=" + (dir_.path() / "chromium").string(),
                                   "--app=data:text/html," + percent_encoded(page)},
          app_env());
      if (!test::eventually([&] { return has_title("ready"); }, test::kProcessWait)) return false;
    }
    return test::eventually([&] { return probe_->focused_class() == a.window_class; }, test::kProcessWait);
  }

  bool has_title(const std::string& title) {
    for (const auto& t : probe_->window_titles())
      if (t == title) return true;
    return false;
  }

  // What the application shows it received.
  std::string received(const X11Application& a) {
    if (a.name == "xterm" || a.name == "vte") return read_file(received_);
    if (a.name == "gtk_entry") {
      (void)app_->wait_for_text("\x01", 0ms);  // takes in what it printed so far
      std::string last;
      for (const auto& line : app_->stdout_lines())
        if (line.starts_with("text: ")) last = line.substr(6);
      return last;
    }
    for (const auto& t : probe_->window_titles())
      if (t.starts_with("text:")) return t.substr(5);
    return {};
  }

  // Another client owns `selection` with `text` until someone else takes it.
  void own(const std::string& selection, const std::string& text) {
    auto file = dir_.path() / ("owned-" + std::to_string(owners_.size()));
    std::ofstream(file, std::ios::binary) << text;
    owners_.push_back(std::make_unique<test::Process>(
        "/usr/bin/xclip", std::vector<std::string>{"-selection", selection, "-quiet", "-i", file.string()},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", xvfb_->display()}}));
  }

  std::optional<runtime::Runtime> rt_{std::in_place};
  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  X11Options options_;
  std::shared_ptr<X11Clipboard> clipboard_;
  std::shared_ptr<XTestKeySynthFactory> keys_;
  std::unique_ptr<test::X11Probe> probe_;
  std::unique_ptr<test::WindowManager> wm_;
  std::unique_ptr<test::Process> app_;
  std::vector<std::unique_ptr<test::Process>> owners_;
  std::filesystem::path received_;
};

class X11Applications : public X11Desktop, public testing::WithParamInterface<X11Application> {};

TEST_P(X11Applications, TheTextArrivesAndTheSelectionsComeBack) {
  const auto& a = GetParam();
  ASSERT_TRUE(start(a)) << "the " << a.name << " window did not get the focus; focus is on \""
                        << probe_->focused_class() << "\"\n"
                        << (app_ ? app_->all_output() : "");
  own("clipboard", "copied before");
  own("primary", "selected before");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "copied before"; }, 60s));
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_primary().value_or("") == "selected before"; }, 60s));

  auto clock = runtime::ManualClock::create();
  paste::PasteContext ctx{clipboard_, keys_, clock, rt_->executor(), nullptr, rt_->blocking_executor()};
  auto done = paste::paste_text(ctx, kDictated, true, PasteMethod::Clipboard, a.submit);
  ASSERT_TRUE(done) << done.error().message();
  // The submit key and the restore wait on the virtual clock; the submit key goes out once the text is there.
  const bool submits = a.submit != AutoSubmitKey::None;
  ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == (submits ? 2u : 1u); }, 60s));
  ASSERT_TRUE(test::eventually([&] { return received(a) == kDictated; }, test::kProcessWait))
      << a.name << " shows \"" << received(a) << "\"\n"
      << app_->all_output();
  if (submits) {
    clock->advance(paste::kAutoSubmitDelay);
    EXPECT_TRUE(test::eventually([&] { return received(a) == a.expected; }, test::kProcessWait))
        << a.name << " shows \"" << received(a) << "\"";
  }

  // The restore: both selections hold what they held before the paste.
  clock->advance(paste::kRestoreDelay - (submits ? paste::kAutoSubmitDelay : runtime::Duration{}));
  EXPECT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "copied before"; }, 60s))
      << clipboard_->read_text().value_or("(no text)");
  EXPECT_TRUE(test::eventually([&] { return clipboard_->read_primary().value_or("") == "selected before"; }, 60s))
      << clipboard_->read_primary().value_or("(no text)");
  EXPECT_EQ(received(a), a.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, X11Applications,
    testing::Values(X11Application{"xterm", "XTerm", AutoSubmitKey::Enter, std::string(kDictated) + "\r"},
                    X11Application{"vte", "Sakura", AutoSubmitKey::Enter, std::string(kDictated) + "\r"},
                    X11Application{"gtk_entry", "Nuvek-test-gtk-entry", AutoSubmitKey::None, std::string(kDictated)},
                    X11Application{"chromium", "Chromium", AutoSubmitKey::None, std::string(kDictated)}),
    [](const auto& info) { return info.param.name; });

// A paste into xterm (Shift+Insert, with the text lent to PRIMARY) leaves both selections as it found them, with
// no manager and under one that copies each new PRIMARY to CLIPBOARD and brings back the last PRIMARY it read
// when its owner lets go:
// the loan has ended once xterm has the text, well before the restore, and PRIMARY holds what it held before (or
// has no owner where it had none); after the restore no selection holds the dictated text, except CLIPBOARD when
// the restore is off.
struct TerminalSelectionsCase {
  std::string name;
  bool syncing_manager;
  std::optional<std::string> selected;  // PRIMARY's text from another client before the paste; nothing: no owner
  bool restore;
  friend void PrintTo(const TerminalSelectionsCase& c, std::ostream* os) { *os << c.name; }
};

class X11TerminalSelections : public X11Desktop, public testing::WithParamInterface<TerminalSelectionsCase> {};

TEST_P(X11TerminalSelections, ThePasteLeavesThemAsItFoundThem) {
  const auto& c = GetParam();
  std::optional<test::SyncingClipboardManager> manager;
  if (c.syncing_manager) {
    if (!test::have_syncing_clipboard_manager()) GTEST_SKIP() << "needs xfce4-clipman, xfconf-query and trayer";
    manager.emplace(xvfb_->display(), dir_.path());
    ASSERT_TRUE(manager->ok()) << manager->output();
  }
  const X11Application xterm{"xterm", "XTerm", AutoSubmitKey::Enter, std::string(kDictated) + "\r"};
  ASSERT_TRUE(start(xterm)) << "focus is on \"" << probe_->focused_class() << "\"\n"
                            << (app_ ? app_->all_output() : "");
  if (c.selected) {
    own("primary", *c.selected);
    ASSERT_TRUE(test::eventually([&] { return clipboard_->read_primary().value_or("") == *c.selected; }, 60s));
    // The manager has copied it to CLIPBOARD before the user copies something else.
    if (manager) {
      ASSERT_TRUE(test::eventually([&] { return manager->read("clipboard") == *c.selected; }, 60s));
    }
  }
  own("clipboard", "copied before");
  ASSERT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == "copied before"; }, 60s));
  const std::optional<std::string> primary_before = c.selected;
  if (!primary_before) {
    ASSERT_FALSE(probe_->selection_owned("PRIMARY"));
  }

  auto clock = runtime::ManualClock::create();
  paste::PasteContext ctx{clipboard_, keys_, clock, rt_->executor(), nullptr, rt_->blocking_executor()};
  auto done = paste::paste_text(ctx, kDictated, c.restore, PasteMethod::Clipboard, AutoSubmitKey::Enter);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(test::eventually([&] { return received(xterm) == kDictated; }, test::kProcessWait))
      << "xterm shows \"" << received(xterm) << "\"\n"
      << app_->all_output();
  // Before the restore's time (the clock stands still): the loan is over.
  auto primary_is_back = [&] {
    return primary_before ? clipboard_->read_primary().value_or("") == *primary_before
                          : !probe_->selection_owned("PRIMARY");
  };
  EXPECT_TRUE(test::eventually(primary_is_back, 60s)) << clipboard_->read_primary().value_or("(no text)");
  // The manager copies what PRIMARY got back to CLIPBOARD, as it copies every new PRIMARY; the restore, half a
  // second after the paste, comes after that copy and is the last change the manager sees.
  if (manager && c.selected) {
    EXPECT_TRUE(test::eventually([&] { return manager->read("clipboard") == *c.selected; }, 60s))
        << manager->read("clipboard");
  }
  clock->advance(paste::kRestoreDelay);
  // Without the restore the dictated text stays on CLIPBOARD; under the manager, until it copies there what PRIMARY
  // got back, as it copies every new PRIMARY.
  const std::string clipboard_after = c.restore               ? "copied before"
                                      : manager && c.selected ? *c.selected
                                                              : std::string(kDictated);
  EXPECT_TRUE(test::eventually([&] { return clipboard_->read_text().value_or("") == clipboard_after; }, 60s))
      << clipboard_->read_text().value_or("(no text)");
  EXPECT_TRUE(test::eventually([&] { return received(xterm) == xterm.expected; }, 60s)) << received(xterm);
  // The manager reads a new PRIMARY a quarter of a second after its change, and brings back the one it read when
  // PRIMARY loses its owner: four times that is its time to undo the restore, which it must not use. (No wait can
  // show a change that never comes; a slower manager only makes this pass without proving more.)
  if (manager) std::this_thread::sleep_for(1s);
  EXPECT_EQ(clipboard_->read_text().value_or(""), clipboard_after);
  EXPECT_TRUE(primary_is_back()) << clipboard_->read_primary().value_or("(no text)");
  EXPECT_NE(clipboard_->read_primary().value_or(""), kDictated);
  if (manager) {
    EXPECT_EQ(manager->read("clipboard"), clipboard_after);
    EXPECT_NE(manager->read("primary"), kDictated);
  }
  EXPECT_EQ(received(xterm), xterm.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Xterm, X11TerminalSelections,
    testing::Values(TerminalSelectionsCase{"NoManagerPrimaryOwned", false, "sel", true},
                    TerminalSelectionsCase{"NoManagerPrimaryWithoutOwner", false, std::nullopt, true},
                    TerminalSelectionsCase{"NoManagerRestoreOff", false, "sel", false},
                    TerminalSelectionsCase{"SyncingManagerPrimaryOwned", true, "sel", true},
                    TerminalSelectionsCase{"SyncingManagerPrimaryWithoutOwner", true, std::nullopt, true},
                    TerminalSelectionsCase{"SyncingManagerRestoreOff", true, "sel", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nuvek::platform
