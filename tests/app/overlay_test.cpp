/*
 * Checks where the overlay window is placed and when it is shown and hidden, with no display and
 * no real waiting. `place_overlay` is called directly on headless windows, while
 * `overlay_visibility_loop` runs as a coroutine on the fixture's `io_context`. The fixture feeds
 * it engine states through a watch channel and time through a manual clock, and polls the context
 * after each step so that the effects are in place before a check. A headless shell on a second
 * thread supplies the app handle and the overlay window, and has to be told to exit before that
 * thread can be joined.
 */
#include "app/overlay_internal.hpp"
#include "platform/headless/shell.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;
using domain::EngineState;
using platform::HeadlessWindow;
using platform::Monitor;

// Keeps coordinates for moves, where the computed value matters, and reduces every other request
// to its name.
std::vector<std::string> ops(const HeadlessWindow& w) {
  std::vector<std::string> out;
  for (const auto& r : w.requests()) out.push_back(r.op == "set_position" ? "move " + r.detail.dump() : r.op);
  return out;
}

// Lengths scale with the monitor before centring. At 1.5 a width of 200 becomes 300, so x is (1920
// - 300) / 2 = 810; the top offset 40 becomes 60, and the bottom distance 134 becomes 201, giving
// 1080 - 201 = 879. At 1.25, 768 - 167.5 = 600.5 is expected as 601. On the 150 by 100 monitor
// both results would be negative and are held at 0. An unknown position such as "sideways" counts
// as bottom, while "off" makes no request.
TEST(PlaceOverlay, CentresOnTheMonitorWithScaledMargins) {
  struct Case {
    Monitor monitor;
    const char* position;
    std::optional<platform::PhysicalPosition> expected;
  } cases[] = {
      {{{0, 0}, {1920, 1080}, 1.5}, "bottom", platform::PhysicalPosition{810, 879}},
      {{{0, 0}, {1920, 1080}, 1.5}, "top", platform::PhysicalPosition{810, 60}},
      {{{0, 0}, {1366, 768}, 1.25}, "bottom", platform::PhysicalPosition{558, 601}},
      {{{0, 0}, {1920, 1080}, 1.0}, "sideways", platform::PhysicalPosition{860, 946}},
      {{{0, 0}, {150, 100}, 1.0}, "bottom", platform::PhysicalPosition{0, 0}},
      // A second monitor: its origin is not added to the coordinates.
      {{{1920, 200}, {1280, 720}, 1.0}, "top", platform::PhysicalPosition{540, 40}},
      {{{0, 0}, {1920, 1080}, 1.0}, "off", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh window for each case, so its request list holds this placement alone.
    HeadlessWindow w(platform::WindowConfig{.label = "overlay"}, c.monitor);
    place_overlay(w, c.position);
    auto reqs = w.requests();
    if (!c.expected) {
      EXPECT_TRUE(reqs.empty()) << c.position;
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u) << c.position;
    EXPECT_EQ(w.position(), *c.expected) << c.position << " " << c.monitor.size.width;
  }
  HeadlessWindow no_monitor(platform::WindowConfig{.label = "overlay"}, Monitor{});
  no_monitor.set_monitor(std::nullopt);
  place_overlay(no_monitor, "bottom");
  EXPECT_TRUE(no_monitor.requests().empty());
}

// The visibility task on a private io_context in virtual time, with a headless app holding the overlay window.
class OverlayVisibility : public testing::Test {
 protected:
  void SetUp() override {
    platform::HeadlessOptions o;
    o.paths = platform::AppPaths::under(dir_.path());
    o.handle_signals = false;
    o.monitor = Monitor{{0, 0}, {1920, 1080}, 1.0};
    // The app handle is handed out inside the setup callback on the shell thread. The promise
    // brings it over, and the `get()` below blocks until it has arrived.
    std::promise<platform::AppHandle> handle;
    shell_thread_ = std::thread([this, o, &handle] {
      platform::ShellBuilder b(o);
      b.setup([&](const platform::AppHandle& app) -> std::expected<void, std::string> {
        handle.set_value(app);
        return {};
      });
      platform::AppConfig c;
      c.windows.push_back(platform::WindowConfig{.label = "overlay", .visible = false, .focus = false});
      (void)b.run(c);
    });
    app_.emplace(handle.get_future().get());
    overlay_ = std::dynamic_pointer_cast<HeadlessWindow>(app_->get_window("overlay"));
  }
  void TearDown() override {
    advance(1h);  // let pending hides finish: a sleeper parked in the virtual clock would hold the clock forever
    // The shell thread stays in `run` until the app is told to exit, so the join has to come
    // second. Destroying a thread that was not joined would terminate the test program.
    app_->exit(0);
    shell_thread_.join();
  }

  void start(std::string position) {
    // The loop is given a callable that reads `position_`, not a copy of its value. Settling
    // afterwards lets the loop reach its wait before the first state is published.
    position_ = std::move(position);
    asio::co_spawn(ctx_,
                   overlay_visibility_loop(
                       *app_, [this] { return position_; }, state_.subscribe(), clock_),
                   [this](std::exception_ptr) { loop_ended_ = true; });
    settle();
  }
  void publish(EngineState s) {
    state_.send(s);
    // Lets the loop act on this state before a following one can take its place in the channel.
    settle();
  }
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    settle();
  }
  void settle() {
    // Tasks hop between strands; poll until nothing is left to run.
    for (int i = 0; i < 20; ++i) {
      // A context that has run out of work counts as stopped, and `poll` would then return at once
      // without running handlers posted later.
      ctx_.restart();
      ctx_.poll();
    }
  }
  bool visible() { return *overlay_->is_visible(); }

  test::TempDir dir_;
  std::thread shell_thread_;
  std::optional<platform::AppHandle> app_;
  std::shared_ptr<HeadlessWindow> overlay_;
  asio::io_context ctx_;
  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
  runtime::WatchSender<EngineState> state_{EngineState::Idle};
  std::string position_;
  bool loop_ended_ = false;
};

TEST_F(OverlayVisibility, ShownWhileWorkingAndHiddenAfterIdleUnlessANewStateCancels) {
  start("bottom");
  EXPECT_TRUE(ops(*overlay_).empty()) << "the state held when the reader was made is not acted on";
  publish(EngineState::Recording);
  // The window is placed and made to ignore the cursor before it is shown. With scale 1.0 the
  // place is (1920 - 200) / 2 = 860 and 1080 - 134 = 946.
  EXPECT_EQ(ops(*overlay_),
            (std::vector<std::string>{"move {\"x\":860,\"y\":946}", "set_ignore_cursor_events", "show"}));
  publish(EngineState::Processing);
  publish(EngineState::Idle);
  advance(2599ms);
  EXPECT_TRUE(visible());
  publish(EngineState::Recording);  // cancels the pending hide
  // The cancelled hide had 1 ms left, so five seconds would have been ample for it to run.
  advance(5s);
  EXPECT_TRUE(visible());
  publish(EngineState::Idle);
  advance(2600ms);
  EXPECT_FALSE(visible());
}

TEST_F(OverlayVisibility, ErrorShowsForFiveSecondsAndIdleReplacesItsHide) {
  start("top");
  publish(EngineState::Error);
  EXPECT_TRUE(visible());
  advance(4999ms);
  EXPECT_TRUE(visible());
  advance(1ms);
  EXPECT_FALSE(visible());

  publish(EngineState::Error);
  advance(1s);
  publish(EngineState::Idle);  // the 5000 ms hide is replaced by a 2600 ms one
  // The error's own hide was due 5000 ms after it was published; the new one falls 1000 + 2600 =
  // 3600 ms after it.
  advance(2599ms);
  EXPECT_TRUE(visible());
  advance(1ms);
  EXPECT_FALSE(visible());
}

TEST_F(OverlayVisibility, PositionOffShowsNothingButStillSchedulesHides) {
  start("off");
  publish(EngineState::Recording);
  publish(EngineState::Error);
  EXPECT_FALSE(visible());
  // Recording schedules nothing, so the one sleeper belongs to the error. If idle added its hide
  // without cancelling, the next count would be 2.
  EXPECT_EQ(clock_->sleepers(), 1u) << "the error schedules its hide";
  publish(EngineState::Idle);
  EXPECT_EQ(clock_->sleepers(), 1u) << "idle cancels the error's hide and schedules its own";
  for (const auto& op : ops(*overlay_)) EXPECT_NE(op, "show");
}

TEST_F(OverlayVisibility, EndsWhenTheEngineIsGoneLeavingAPendingHideToRun) {
  // A sender of its own instead of `state_`, so that the test can destroy it midway and close the
  // channel under the loop.
  auto writer = std::make_unique<runtime::WatchSender<EngineState>>(EngineState::Idle);
  position_ = "bottom";
  asio::co_spawn(ctx_,
                 overlay_visibility_loop(
                     *app_, [this] { return position_; }, writer->subscribe(), clock_),
                 [this](std::exception_ptr) { loop_ended_ = true; });
  settle();
  writer->send(EngineState::Recording);
  settle();
  writer->send(EngineState::Idle);
  settle();
  writer.reset();
  settle();
  // The loop is over while the window is still showing: the hide is a task of its own that needs
  // neither the loop nor the sender.
  EXPECT_TRUE(loop_ended_);
  EXPECT_TRUE(visible());
  advance(2600ms);
  EXPECT_FALSE(visible());
}

}  // namespace
}  // namespace nuvek::app
