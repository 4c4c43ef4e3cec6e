// PortAudio against a real sound server: a PulseAudio daemon of the test's own with a null sink, whose monitor is
// the default input. What the product's own player plays into the sink comes back through the capture.
#include "audio/devices.hpp"
#include "audio/feedback.hpp"
#include "audio/recorder.hpp"
#include "platform/sound_player.hpp"
#include "platform/linux/audio/portaudio.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace nuvek::audio {
namespace {

TEST(PortAudioCapture, RecordsFromTheDefaultInputOfARunningSoundServer) {
  nuvek::test::PulseServer server;
  test::TempDataHome home;
  auto backend = platform::make_portaudio_backend();
  auto list = list_input_devices(*backend);
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->empty()) << "the sound server offers no input\n" << server.log_text();
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [](const auto& d) { return d.is_default; }));

  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  auto rec = start_capture(*backend, rt.blocking_executor(), std::nullopt);
  ASSERT_TRUE(rec) << rec.error().display();

  // A feedback sound plays into the sink again and again until its monitor is heard in the capture.
  std::atomic<bool> heard{false};
  std::thread playing([&] {
    auto player = platform::make_portaudio_player();
    while (!heard) (void)play_wav_blocking(*player, feedback_sound_wav(FeedbackSound::Start, "classic"), 1.0f);
  });
  auto level = rec->level();
  heard = nuvek::test::eventually([&] { return level->load() > 0.0f; });
  bool was_heard = heard.load();
  heard = true;
  playing.join();
  ASSERT_TRUE(was_heard) << "nothing played into the sink reached the capture\n" << server.log_text();

  const uint32_t rate = rec->sample_rate();
  auto clip = rt.block_on([r = std::move(*rec)]() mutable { return std::move(r).stop(); });
  ASSERT_TRUE(clip) << clip.error().display();
  EXPECT_EQ(clip->sample_rate, rate);
  EXPECT_EQ(clip->samples.size() % clip->channels, 0u);
  EXPECT_TRUE(std::any_of(clip->samples.begin(), clip->samples.end(), [](float s) { return s != 0.0f; }));
  auto log = home.log_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("start inRdp=false requestedRate=48000")) << log[0];
}

}  // namespace
}  // namespace nuvek::audio
