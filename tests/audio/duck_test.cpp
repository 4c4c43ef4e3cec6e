#include "audio/duck.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.hpp"
#include "platform/headless/fake_audio_sessions.hpp"

namespace nuvek::audio {
namespace {

using platform::FakeAudioSessions;
using platform::SessionCall;
using platform::ThreadSetup;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kOwnPid = 4242;
const std::string kWarn = "WARN nuvek_core::audio::duck::windows_impl: ";
const std::string kDebug = "DEBUG nuvek_core::audio::duck::windows_impl: ";

// This process's session first, then three other applications'.
struct Desk {
  std::shared_ptr<FakeAudioSessions> sessions = std::make_shared<FakeAudioSessions>(kOwnPid);
  int own = sessions->add_session(kOwnPid, 0.8f);
  int music = sessions->add_session(100, 0.37f);
  int video = sessions->add_session(200, 1.0f);
  int call = sessions->add_session(300, 0.5f);

  std::vector<float> levels() const {
    return {sessions->level(own), sessions->level(music), sessions->level(video), sessions->level(call)};
  }
  size_t set_calls() const {
    auto calls = sessions->calls();
    return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("SetMasterVolume"); });
  }
};

TEST(AudioDucker, MutesEveryOtherProcessAndRestoresTheSavedLevels) {
  Desk d;
  test::LogCapture log;
  {
    AudioDucker ducker(d.sessions);
    EXPECT_TRUE(ducker.usable());
    ducker.duck();
    EXPECT_TRUE(ducker.ducked());
    EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.0f, 0.0f, 0.0f})) << "our own session is left alone";
    EXPECT_THAT(log.lines(), ElementsAre(kDebug + "duck: muted 3 sessions (skipped our pid=4242)"));

    log.clear();
    ducker.unduck();
    EXPECT_FALSE(ducker.ducked());
    EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.37f, 1.0f, 0.5f}));
    EXPECT_THAT(log.lines(), ElementsAre(kDebug + "unduck: restored all sessions"));

    log.clear();
    ducker.unduck();
    EXPECT_THAT(log.lines(), IsEmpty()) << "nothing ducked, nothing logged";
  }
  EXPECT_EQ(d.sessions->releases(), 1) << "the thread set-up is released once, when the ducker goes";
}

TEST(AudioDucker, ASecondDuckIsSkippedAndUnduckRestoresTheLevelsFromBeforeTheFirst) {
  Desk d;
  AudioDucker ducker(d.sessions);
  ducker.duck();
  d.sessions->set_level(d.music, 0.9f);  // someone turns the music up while ducked
  test::LogCapture log;
  ducker.duck();
  EXPECT_THAT(log.lines(), ElementsAre(kWarn + "duck: already ducked, skipping"));
  EXPECT_EQ(d.sessions->level(d.music), 0.9f) << "the second duck touches nothing";
  ducker.unduck();
  EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.37f, 1.0f, 0.5f}));
}

TEST(AudioDucker, WithNoOtherApplicationNothingIsSavedAndUnduckIsSilent) {
  auto sessions = std::make_shared<FakeAudioSessions>(kOwnPid);
  sessions->add_session(kOwnPid, 0.6f);
  AudioDucker ducker(sessions);
  test::LogCapture log;
  ducker.duck();
  EXPECT_FALSE(ducker.ducked());
  ducker.unduck();
  EXPECT_THAT(log.lines(), ElementsAre(kDebug + "duck: muted 0 sessions (skipped our pid=4242)"));
  EXPECT_EQ(sessions->level(0), 0.6f);
}

TEST(AudioDucker, TheThreadSetUpDecidesWhetherItWorksAndWhetherItIsReleased) {
  struct Case {
    platform::ThreadSetupResult setup;
    bool usable;
    int releases;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{ThreadSetup::Initialized, 0x0}, true, 1, {}},
      {{ThreadSetup::Initialized, 0x1}, true, 1, {}},  // already set up the same way: still released once
      {{ThreadSetup::OtherApartment, 0x80010106}, true, 0, {}},
      {{ThreadSetup::Failed, 0x8007000e},
       false,
       0,
       {kWarn + "AudioDucker: CoInitializeEx failed: HRESULT(0x8007000E) \u2014 ducking disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup.code);
    Desk d;
    d.sessions->set_thread_setup(c.setup);
    test::LogCapture log(log::Level::Warn);
    {
      AudioDucker ducker(d.sessions);
      EXPECT_EQ(ducker.usable(), c.usable);
      ducker.duck();
      EXPECT_EQ(ducker.ducked(), c.usable);
      if (!c.usable) {
        EXPECT_THAT(d.sessions->calls(), ElementsAre("SetupThread")) << "an unusable ducker calls nothing";
      }
    }
    EXPECT_EQ(d.sessions->releases(), c.releases);
    EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.37f, 1.0f, 0.5f}));
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(AudioDucker, AFailureWhileFindingTheSessionsChangesNothing) {
  const std::pair<SessionCall, std::string> cases[] = {
      {SessionCall::CreateDeviceEnumerator, "duck: CoCreateInstance(MMDeviceEnumerator) failed: E_NOINTERFACE"},
      {SessionCall::DefaultRenderEndpoint, "duck: GetDefaultAudioEndpoint failed: E_NOINTERFACE"},
      {SessionCall::ActivateSessionManager, "duck: Activate(IAudioSessionManager2) failed: E_NOINTERFACE"},
      {SessionCall::SessionEnumerator, "duck: GetSessionEnumerator failed: E_NOINTERFACE"},
      {SessionCall::Count, "duck: GetCount failed: E_NOINTERFACE"},
  };
  for (const auto& [call, warning] : cases) {
    SCOPED_TRACE(warning);
    Desk d;
    d.sessions->fail(call, "E_NOINTERFACE");
    AudioDucker ducker(d.sessions);
    test::LogCapture log;
    ducker.duck();
    EXPECT_THAT(log.lines(), ElementsAre(kWarn + warning)) << "one warning and no debug line";
    EXPECT_FALSE(ducker.ducked());
    EXPECT_EQ(d.set_calls(), 0u);

    // The ducker stays idle and works once the layer does.
    d.sessions->clear_failures();
    ducker.duck();
    EXPECT_TRUE(ducker.ducked());
  }
}

TEST(AudioDucker, AFailureWithOneSessionSkipsOnlyThatSession) {
  struct Case {
    SessionCall call;
    std::string warning;
  };
  // Session 2 is the video player's (pid 200).
  const Case cases[] = {
      {SessionCall::Session, "duck: GetSession(2) failed: gone"},
      {SessionCall::ProcessControl, "duck: QI IAudioSessionControl2[2] failed: gone"},
      {SessionCall::ProcessId, "duck: GetProcessId[2] failed: gone"},
      {SessionCall::Volume, "duck: QI ISimpleAudioVolume[2] failed: gone"},
      {SessionCall::MasterVolume, "duck: GetMasterVolume[2] pid=200 failed: gone"},
      {SessionCall::SetMasterVolume, "duck: SetMasterVolume(0.0)[2] pid=200 failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    Desk d;
    d.sessions->fail(c.call, "gone", 2);
    AudioDucker ducker(d.sessions);
    test::LogCapture log;
    ducker.duck();
    EXPECT_THAT(log.lines(), ElementsAre(kWarn + c.warning, kDebug + "duck: muted 2 sessions (skipped our pid=4242)"));
    EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.0f, 1.0f, 0.0f}));

    d.sessions->clear_failures();
    log.clear();
    ducker.unduck();
    EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.37f, 1.0f, 0.5f}));
    auto calls = d.sessions->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetMasterVolume[2](1.00)"), 0)
        << "a session that was not muted is not restored";
    EXPECT_THAT(log.lines(), ElementsAre(kDebug + "unduck: restored all sessions"));
  }
}

TEST(AudioDucker, AFailedRestoreIsWarnedWithTheSavedIndexAndTheOthersAreStillRestored) {
  Desk d;
  AudioDucker ducker(d.sessions);
  ducker.duck();
  // Saved entries: 0 = music (session 1), 1 = video (session 2), 2 = call (session 3).
  d.sessions->fail(SessionCall::SetMasterVolume, "access denied", 2);
  d.sessions->end_session(d.call);
  test::LogCapture log;
  ducker.unduck();
  EXPECT_THAT(log.lines(), ElementsAre(kWarn + "unduck: SetMasterVolume(1.00)[1] failed: access denied",
                                       kWarn + "unduck: SetMasterVolume(0.50)[2] failed: session ended",
                                       kDebug + "unduck: restored all sessions"));
  EXPECT_EQ(d.sessions->level(d.music), 0.37f);
  EXPECT_EQ(d.sessions->level(d.video), 0.0f);
  EXPECT_FALSE(ducker.ducked()) << "every entry is dropped, restored or not";

  // Idle again: the next duck starts afresh instead of reporting "already ducked".
  d.sessions->clear_failures();
  log.clear();
  ducker.duck();
  EXPECT_THAT(log.lines(), ElementsAre(kDebug + "duck: muted 2 sessions (skipped our pid=4242)"));
}

TEST(AudioDucker, TheRestoredLevelIsWrittenWithTwoDecimals) {
  auto sessions = std::make_shared<FakeAudioSessions>(kOwnPid);
  sessions->add_session(7, 0.375f);
  AudioDucker ducker(sessions);
  ducker.duck();
  sessions->fail(SessionCall::SetMasterVolume, "x");
  test::LogCapture log(log::Level::Warn);
  ducker.unduck();
  EXPECT_THAT(log.lines(), ElementsAre(kWarn + "unduck: SetMasterVolume(0.38)[0] failed: x"));
}

TEST(AudioDucker, DroppingADuckedDuckerRestoresTheLevels) {
  Desk d;
  {
    AudioDucker ducker(d.sessions);
    ducker.duck();
    d.sessions->set_level(d.video, 0.2f);  // changed while ducked: the saved level wins
  }
  EXPECT_EQ(d.levels(), (std::vector<float>{0.8f, 0.37f, 1.0f, 0.5f}));
  EXPECT_EQ(d.sessions->releases(), 1);
  EXPECT_EQ(d.sessions->calls().back(), "ReleaseThread") << "released after the restore";
}

TEST(AudioDucker, SessionsAddedWhileDuckedAreNotMuted) {
  Desk d;
  AudioDucker ducker(d.sessions);
  ducker.duck();
  int late = d.sessions->add_session(400, 0.7f);
  ducker.unduck();
  EXPECT_EQ(d.sessions->level(late), 0.7f);
}

TEST(AudioDucker, TheDefaultSessionLayerHereHasNothingToDuck) {
  test::LogCapture log;
  AudioDucker ducker;
  ducker.duck();
  EXPECT_FALSE(ducker.ducked());
  ducker.unduck();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(kDebug + "duck: muted 0 sessions (skipped our pid=")) << lines[0];
}

}  // namespace
}  // namespace nuvek::audio
