// PortAudio against a real sound server. Runs only where PulseAudio is up (for example with a null sink, whose
// monitor serves as the input); skipped otherwise.
#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nuvek::audio {
namespace {

bool pulseaudio_running() { return std::system("pactl info > /dev/null 2>&1") == 0; }

TEST(PortAudioCapture, RecordsFromTheDefaultInputOfARunningSoundServer) {
  if (!pulseaudio_running()) GTEST_SKIP() << "no PulseAudio server";
  test::TempDataHome home;
  auto backend = platform::make_portaudio_backend();
  auto list = list_input_devices(*backend);
  ASSERT_TRUE(list) << list.error();
  if (list->empty()) GTEST_SKIP() << "the sound server offers no input";
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [](const auto& d) { return d.is_default; }));

  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  auto rec = start_capture(*backend, rt.blocking_executor(), std::nullopt);
  ASSERT_TRUE(rec) << rec.error().display();
  // Roughly 500 ms of capture; any amount of it will do.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint32_t rate = rec->sample_rate();
  auto clip = rt.block_on([r = std::move(*rec)]() mutable { return std::move(r).stop(); });
  ASSERT_TRUE(clip) << clip.error().display();
  EXPECT_EQ(clip->sample_rate, rate);
  EXPECT_FALSE(clip->samples.empty());
  EXPECT_EQ(clip->samples.size() % clip->channels, 0u);
  auto log = home.log_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("start inRdp=false requestedRate=48000")) << log[0];
}

}  // namespace
}  // namespace nuvek::audio
