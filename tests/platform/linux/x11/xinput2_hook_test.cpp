// Keys pressed on the X server reach the hotkey matcher through the XInput2 source while the test client has
// the focus; the client still gets every key (nothing is grabbed), and the names follow the keys' positions.
#include "hotkey/hotkey.hpp"
#include "x11_fixture.hpp"

#include <mutex>
#include <thread>

namespace nuvek::platform {
namespace {

using namespace std::chrono_literals;
using hotkey::HotkeyAction;
using hotkey::HotkeyBinding;
using hotkey::HotkeyMode;

constexpr unsigned kHookRightControl = 97, kHookF8 = 66, kHookF12 = 88, kHookA = 30, kHookGrave = 41;

class XInput2Hook : public X11Fixture {
 protected:
  void SetUp() override {
    X11Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = std::make_unique<XInput2HookSource>(options_);
    auto [tx, rx] = runtime::unbounded_channel<HotkeyAction>();
    rx_.emplace(std::move(rx));
    auto installed = source_->install([this, tx = std::move(tx)](const KeyHookEvent& e) mutable {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::string(e.key) + (e.transition == KeyTransition::Down ? " down" : " up"));
      }
      hotkey::on_hook_event(config_, tx, start_, e);
    });
    ASSERT_TRUE(installed) << installed.error();
    runner_ = std::thread([this] { ran_ = source_->run(); });
  }
  void TearDown() override {
    if (source_) source_->uninstall();
    if (runner_.joinable()) runner_.join();
    X11Fixture::TearDown();
  }

  // Presses and releases F12 and waits until the source has delivered it: everything sent before has been seen.
  void drain() {
    fake_key(kHookF12, true);
    fake_key(kHookF12, false);
    ASSERT_TRUE(test::eventually([&] { return !seen().empty() && seen().back() == "F12 up"; }, 60s))
        << testing::PrintToString(seen());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<HotkeyAction> actions() {
    std::vector<HotkeyAction> out;
    while (auto a = rx_->try_recv()) out.push_back(*a);
    return out;
  }
  void tap(unsigned evdev, unsigned long delay_ms = 0) {
    fake_key(evdev, true, delay_ms);
    fake_key(evdev, false);
  }

  hotkey::HotkeyConfig config_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<XInput2HookSource> source_;
  std::optional<runtime::Receiver<HotkeyAction>> rx_;
  std::thread runner_;
  std::expected<void, std::string> ran_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

struct DoubleTapCase {
  const char* name;
  unsigned long gap_ms;
  std::vector<HotkeyAction> expected;
};

class XInput2DoubleTap : public XInput2Hook, public testing::WithParamInterface<DoubleTapCase> {};

// The gap is made by the X server, which stamps each event with its own clock: the matcher sees the gap sent.
// A starved server can only stamp late, so the tap inside the 300 ms window keeps 200 ms of margin, and the one
// outside it can only move further out.
TEST_P(XInput2DoubleTap, TheServersTimeDecidesTheTap) {
  config_.set(HotkeyBinding{HotkeyMode::DoubleTap, "RightControl"});
  tap(kHookRightControl);
  tap(kHookRightControl, GetParam().gap_ms);
  drain();
  EXPECT_EQ(actions(), GetParam().expected);
  EXPECT_EQ(seen().front(), "RightControl down");
  // The focused client got the keys too.
  EXPECT_TRUE(test::eventually(
      [&] {
        auto codes = client_->keycodes();
        return std::count(codes.begin(), codes.end(), kHookRightControl + 8) == 2;
      },
      60s));
}

INSTANTIATE_TEST_SUITE_P(Gaps, XInput2DoubleTap,
                         testing::Values(DoubleTapCase{"At100ms", 100, {HotkeyAction::Toggle}},
                                         DoubleTapCase{"At400ms", 400, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XInput2Hook, AHeldKeyStartsOnceAndStopsOnRelease) {
  config_.set(HotkeyBinding{HotkeyMode::Hold, "F8"});
  fake_key(kHookF8, true);
  // The server's own repeats of a held key are presses of a key already down.
  fake_key(kHookF8, true, 50);
  fake_key(kHookF8, true, 50);
  fake_key(kHookF8, false, 50);
  drain();
  EXPECT_EQ(actions(), (std::vector<HotkeyAction>{HotkeyAction::Start, HotkeyAction::Stop}));
  auto s = seen();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 2), (std::vector<std::string>{"F8 down", "F8 up"}));
}

TEST_F(XInput2Hook, NamesFollowThePositionWhateverTheLayout) {
  const std::vector<unsigned> keys = {kHookA, kHookGrave, kHookRightControl, kHookF8};
  const std::vector<std::string> names = {"A down",          "A up",    "` down", "` up",     "RightControl down",
                                          "RightControl up", "F8 down", "F8 up",  "F12 down", "F12 up"};
  for (const char* layout : {"us", "ua"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(run_on_display(std::string("setxkbmap ") + layout), 0);
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    for (unsigned k : keys) tap(k);
    drain();
    EXPECT_EQ(seen(), names);
    for (const auto& n : seen()) EXPECT_TRUE(hotkey::is_key_name(n.substr(0, n.find(' ')))) << n;
  }
}

TEST(XInput2HookInstall, AnUnreachableDisplayIsReportedAsAnInstallFailure) {
  XInput2HookSource source(X11Options{.display = std::string(":65000")});
  auto installed = source.install([](const KeyHookEvent&) {});
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("XInput2 key source: cannot open X display \":65000\""), std::string::npos)
      << installed.error();
  EXPECT_FALSE(source.run());
}

TEST(X11KeyNames, EveryNamedKeyIsOneTheListenerKnows) {
  int named = 0;
  for (unsigned code = 0; code < 256; ++code) {
    if (auto name = evdev_key_name(code)) {
      ++named;
      EXPECT_TRUE(hotkey::is_key_name(*name)) << code << " " << *name;
    }
  }
  // Letters, digits, F1 to F12 and the fourteen other keys of the listener's table.
  EXPECT_EQ(named, 26 + 10 + 12 + 14);
}

}  // namespace
}  // namespace nuvek::platform
