#include "app/background.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;

// The tasks on a private io_context in virtual time; the "blocking pool" is the same context, so every step is
// deterministic.
class BackgroundTasks : public testing::Test {
 protected:
  void SetUp() override { log::install_for_test(log::Options{.colour = false}, &logged_); }
  void TearDown() override {
    // The loops never end by themselves: cancel them so their frames (which hold the clock) are released.
    stop_.emit(asio::cancellation_type::all);
    settle();
    log::install_for_test(log::Options{});
  }

  template <class F>
  void start(F task) {
    asio::co_spawn(ctx_, std::move(task), asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr) {}));
    settle();
  }
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      ctx_.restart();
      ctx_.poll();
    }
  }

  asio::io_context ctx_;
  asio::cancellation_signal stop_;
  std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
  std::string logged_;
};

// A speech-model manager and settings as the activation sees them.
struct FakeModels {
  std::optional<std::string> active;
  std::optional<std::string> saved;
  std::vector<std::string> activations;
  // What the next activations answer; the last one repeats.
  std::vector<std::function<std::expected<bool, std::string>()>> answers{[] { return true; }};
  int changed = 0;

  StartupActivationDeps deps() {
    return {
        .active_profile_id = [this] { return active; },
        .saved_model_id = [this] { return saved; },
        .known_profile = [](std::string_view id) { return id == "parakeet-tdt-0.6b-v3-onnx-dyn"; },
        .activate_blocking =
            [this](std::string_view id) {
              activations.emplace_back(id);
              auto answer = answers.size() > 1 ? answers.front() : answers.back();
              if (answers.size() > 1) answers.erase(answers.begin());
              auto r = answer();
              if (r && *r) active = std::string(id);
              return r;
            },
        .models_changed = [this] { ++changed; },
    };
  }
};

TEST_F(BackgroundTasks, ActivatesTheSavedModelOnTheFirstTickAndThenRestsWhileItIsActive) {
  FakeModels m;
  m.saved = "parakeet-tdt-0.6b-v3-onnx-dyn";
  start(parakeet_startup_activation(m.deps(), ctx_.get_executor(), clock_));
  EXPECT_EQ(m.activations.size(), 1u) << "the first tick is at once";
  EXPECT_EQ(m.changed, 1);
  advance(10s);
  EXPECT_EQ(m.activations.size(), 1u);
  EXPECT_EQ(m.changed, 1) << "emitted once";

  // The model was deactivated while the setting still names it: tried again within a second.
  m.active.reset();
  advance(1s);
  EXPECT_EQ(m.activations.size(), 2u);
  EXPECT_EQ(m.changed, 2);
  EXPECT_TRUE(logged_.empty()) << logged_;
}

TEST_F(BackgroundTasks, NothingIsAttemptedWithoutAKnownSavedModel) {
  for (std::optional<std::string> saved : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("whisper-large")}) {
    FakeModels m;
    m.saved = saved;
    asio::io_context ctx;
    asio::cancellation_signal stop;
    auto clock = runtime::ManualClock::create();
    asio::co_spawn(ctx, parakeet_startup_activation(m.deps(), ctx.get_executor(), clock),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    for (int s = 0; s < 5; ++s) {
      clock->advance(1s);
      ctx.restart();
      ctx.poll();
    }
    stop.emit(asio::cancellation_type::all);
    ctx.restart();
    ctx.poll();
    EXPECT_TRUE(m.activations.empty()) << saved.value_or("(absent)");
  }
  EXPECT_TRUE(logged_.empty()) << logged_;
}

TEST_F(BackgroundTasks, AnIncompleteModelIsActivatedOnTheTickAfterItsFilesArrive) {
  FakeModels m;
  m.saved = "parakeet-tdt-0.6b-v3-onnx-dyn";
  bool files_complete = false;
  m.answers = {[&files_complete]() -> std::expected<bool, std::string> { return files_complete; }};
  start(parakeet_startup_activation(m.deps(), ctx_.get_executor(), clock_));
  advance(2s);
  EXPECT_EQ(m.activations.size(), 3u) << "one attempt per second";
  EXPECT_EQ(m.changed, 0);
  files_complete = true;
  advance(1s);
  EXPECT_EQ(m.changed, 1);
  advance(5s);
  EXPECT_EQ(m.activations.size(), 4u);
  EXPECT_TRUE(logged_.empty()) << logged_;
}

TEST_F(BackgroundTasks, FailuresAreLoggedAndTheNextTickTriesAgain) {
  FakeModels m;
  m.saved = "parakeet-tdt-0.6b-v3-onnx-dyn";
  m.answers = {[]() -> std::expected<bool, std::string> { return std::unexpected("model files failed verification"); },
               []() -> std::expected<bool, std::string> { throw std::runtime_error("blocking pool gone"); },
               []() -> std::expected<bool, std::string> { return true; }};
  start(parakeet_startup_activation(m.deps(), ctx_.get_executor(), clock_));
  EXPECT_NE(logged_.find("Parakeet startup activation failed: model files failed verification"), std::string::npos)
      << logged_;
  advance(1s);
  EXPECT_NE(logged_.find("Parakeet startup activation task failed: blocking pool gone"), std::string::npos) << logged_;
  EXPECT_EQ(m.changed, 0);
  advance(1s);
  EXPECT_EQ(m.changed, 1);
  EXPECT_EQ(m.activations.size(), 3u);
}

TEST_F(BackgroundTasks, TicksMissedDuringALongActivationFollowAtOnce) {
  FakeModels m;
  m.saved = "parakeet-tdt-0.6b-v3-onnx-dyn";
  m.answers = {[this]() -> std::expected<bool, std::string> {
                 clock_->advance(3s);  // the first check took three seconds
                 return false;
               },
               []() -> std::expected<bool, std::string> { return false; }};
  start(parakeet_startup_activation(m.deps(), ctx_.get_executor(), clock_));
  EXPECT_EQ(m.activations.size(), 4u) << "the ticks due at 1, 2 and 3 s";
  advance(999ms);
  EXPECT_EQ(m.activations.size(), 4u);
  advance(1ms);
  EXPECT_EQ(m.activations.size(), 5u);
}

TEST_F(BackgroundTasks, IdleEvictionIsCheckedAtOnceAndEverySixtySeconds) {
  int checks = 0;
  start(cache_idle_eviction_loop([&checks] { ++checks; }, clock_));
  EXPECT_EQ(checks, 1);
  advance(59s);
  EXPECT_EQ(checks, 1);
  advance(1s);
  EXPECT_EQ(checks, 2);
  advance(15min);
  EXPECT_EQ(checks, 17);
}

TEST_F(BackgroundTasks, TheUpdateCheckRunsOnceTenSecondsAfterStart) {
  int checks = 0;
  auto check = [&checks]() -> asio::awaitable<void> {
    ++checks;
    co_return;
  };
  start(startup_update_check(check, clock_));
  advance(9999ms);
  EXPECT_EQ(checks, 0);
  advance(1ms);
  EXPECT_EQ(checks, 1);
  advance(1h);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(clock_->sleepers(), 0u) << "the task has ended";
}

}  // namespace
}  // namespace nuvek::app
