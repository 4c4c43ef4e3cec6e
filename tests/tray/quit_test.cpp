// What quitting waits for, and what it lets go of: a dictation being processed reaches the history first; an
// update check still waiting on the network does not keep the application.
#include "support.hpp"

#include "engine/support.hpp"
#include "http_test_server.hpp"
#include "runtime/clock.hpp"

namespace nuvek::tray::test {
namespace {

using domain::EngineState;

// Opens the recogniser's gate however the test ends, so that the runtime's worker it blocks is let go.
struct OpenOnExit {
  std::promise<void> gate;
  bool opened = false;
  void open() {
    if (!std::exchange(opened, true)) gate.set_value();
  }
  ~OpenOnExit() { open(); }
};

// The real engine and pipeline behind the tray: the transcription of the words just spoken is stored before
// the application ends.
TEST(TrayQuit, ADictationBeingProcessedIsStoredBeforeTheApplicationEnds) {
  engine::test::ActorHarness dictation;
  OpenOnExit recogniser;
  dictation.w.stt->gate = recogniser.gate.get_future().share();
  dictation.start();

  AppHost host({.engine = false});
  host.app().manage(std::make_shared<engine::EngineHandle>(*dictation.handle));
  auto clock = runtime::ManualClock::create();
  host.app().manage<runtime::Clock>(clock);

  ASSERT_EQ(dictation.start_recording(), "ok");
  ASSERT_TRUE(eventually([&] { return !dictation.w.host.named("audio-level").empty(); }));
  ASSERT_EQ(dictation.stop_recording(), "ok");
  // The attempt waits inside the recogniser with nothing stored yet.
  ASSERT_TRUE(eventually([&] { return dictation.w.stt->transcribes.load() == 1; }));

  ASSERT_TRUE(host.tray()->click_menu_item(host.app(), kTrayId, "quit"));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(host.loop_still_runs());
  EXPECT_TRUE(dictation.w.db->transcriptions().empty());

  recogniser.open();
  ASSERT_TRUE(eventually([&] { return host.exit_code().has_value(); }, 60s));
  EXPECT_EQ(*host.exit_code(), 0);
  auto rows = dictation.w.db->transcriptions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, "hello world");
  EXPECT_EQ(dictation.w.pasted(), std::vector<std::string>{"hello world "});
}

// A feed that takes the request and never answers: the check waits on it with the application ended around it.
TEST(TrayQuit, AnUpdateCheckStillWaitingOnTheFeedLetsTheApplicationGo) {
  stt::test_support::TestHttpServer feed({.hold = true});
  Json updater = Json::object();
  updater["endpoints"] = Json::array({feed.base_url() + "/feed"});
  updater["pubkey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes: nothing gets that far
  Json plugins = Json::object();
  plugins["updater"] = updater;
  AppHost host({.counting_updater = false, .plugins = plugins});
  host.click("check-updates");
  ASSERT_TRUE(feed.wait_requests(1));
  ASSERT_TRUE(host.pending()->in_flight.load());

  platform::WeakAppHandle app = host.app();
  ASSERT_TRUE(host.tray()->click_menu_item(host.app(), kTrayId, "quit"));
  ASSERT_TRUE(eventually([&] { return host.exit_code().has_value(); }));
  host.end();
  // Nothing of the check holds the application, its windows or its services any longer.
  EXPECT_TRUE(eventually([&] { return app.expired(); })) << "the check in flight keeps the application alive";

  // Once the feed answers, the check finds the application gone and ends on its own.
  feed.release();
  EXPECT_TRUE(eventually([&] { return !host.pending()->in_flight.load(); }, 60s));
}

}  // namespace
}  // namespace nuvek::tray::test
