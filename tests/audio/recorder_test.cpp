#include "audio/capture_internal.hpp"
#include "audio/recorder.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nuvek::audio {
namespace {

using internal::CaptureSink;
using internal::SampleRing;
using internal::StreamCandidate;
using platform::InputConfig;
using platform::InputConfigRange;
using platform::SampleFormat;
using test::FakeBackend;
using test::FakeDevice;
using test::TempDataHome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Conversion and metering ----

TEST(CaptureConversion, FormatsMapToFullScaleFloats) {
  EXPECT_FLOAT_EQ(internal::to_f32(int16_t{-32768}), -1.0000305f);
  EXPECT_FLOAT_EQ(internal::to_f32(int16_t{32767}), 1.0f);
  EXPECT_FLOAT_EQ(internal::to_f32(int16_t{0}), 0.0f);
  EXPECT_FLOAT_EQ(internal::to_f32(uint16_t{0}), -1.0f);
  EXPECT_FLOAT_EQ(internal::to_f32(uint16_t{32768}), 0.0f);
  EXPECT_FLOAT_EQ(internal::to_f32(uint16_t{65535}), 0.9999695f);
  EXPECT_EQ(internal::to_f32(0.25f), 0.25f);
  // The exact quotients, not approximations of them.
  EXPECT_EQ(internal::to_f32(int16_t{12345}), 12345.0f / 32767.0f);
  EXPECT_EQ(internal::to_f32(uint16_t{1}), -32767.0f / 32768.0f);
}

struct SinkFixture {
  std::pair<SampleRing::Producer, SampleRing::Consumer> ring;
  CaptureSink sink;
  explicit SinkFixture(size_t capacity)
      : ring(SampleRing::create(capacity)), sink{std::move(ring.first), std::make_shared<LevelCell>()} {}
  std::vector<float> drained() {
    std::vector<float> out;
    ring.second.pop_into(out);
    return out;
  }
};

TEST(CaptureCallback, PushesConvertedSamplesAndMetersTheBuffer) {
  SinkFixture f(16);
  std::vector<int16_t> in = {-32768, 0, 32767, 16384};
  internal::on_capture_samples(f.sink, std::span<const int16_t>(in));
  EXPECT_THAT(f.drained(), ElementsAre(-32768.0f / 32767.0f, 0.0f, 1.0f, 16384.0f / 32767.0f));
  EXPECT_FLOAT_EQ(f.sink.level->load(), 1.0f);  // loud: capped

  struct Case {
    float value;
    float level;
  };
  for (Case c : {Case{0.01f, 0.24f}, Case{-0.02f, 0.48f}, Case{0.0f, 0.0f}, Case{0.05f, 1.0f}}) {
    std::vector<float> buf(8, c.value);
    internal::on_capture_samples(f.sink, std::span<const float>(buf));
    EXPECT_NEAR(f.sink.level->load(), c.level, 1e-6) << c.value;
    f.drained();
  }
  // RMS over all samples: half silent, half at 0.02 → 0.02 / √2 × 24.
  std::vector<float> half = {0.02f, 0.0f, 0.02f, 0.0f};
  internal::on_capture_samples(f.sink, std::span<const float>(half));
  EXPECT_NEAR(f.sink.level->load(), 0.02 / std::sqrt(2.0) * 24.0, 1e-6);
}

TEST(CaptureCallback, EmptyBufferZeroesTheLevel) {
  SinkFixture f(16);
  std::vector<float> loud(4, 0.5f);
  internal::on_capture_samples(f.sink, std::span<const float>(loud));
  ASSERT_GT(f.sink.level->load(), 0.0f);
  internal::on_capture_samples(f.sink, std::span<const float>());
  EXPECT_EQ(f.sink.level->load(), 0.0f);
  EXPECT_EQ(f.drained().size(), 4u);
}

TEST(CaptureCallback, FullRingDropsTheRestButStillMeters) {
  SinkFixture f(3);
  std::vector<uint16_t> in = {32768, 32768, 32768, 0, 0};
  internal::on_capture_samples(f.sink, std::span<const uint16_t>(in));
  EXPECT_THAT(f.drained(), ElementsAre(0.0f, 0.0f, 0.0f));
  EXPECT_NEAR(f.sink.level->load(), 1.0f, 1e-6);  // the dropped -1.0 samples count in the level
}

// ---- The ring ----

TEST(SampleRing, EveryOneOfCapacitySlotsIsUsableAcrossWraps) {
  auto [producer, consumer] = SampleRing::create(5);
  float next_in = 0, next_out = 0;
  // Positions run to 2 × capacity: fill and empty often enough to wrap several times, at varying offsets.
  for (int round = 0; round < 13; ++round) {
    int fill = 1 + round % 5;
    for (int i = 0; i < fill; ++i) ASSERT_TRUE(producer.push(next_in++));
    for (int i = 0; i < fill; ++i) ASSERT_EQ(consumer.pop(), next_out++);
    EXPECT_FALSE(consumer.pop());
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(producer.push(next_in++));
  EXPECT_FALSE(producer.push(-1.0f));  // full
  ASSERT_EQ(consumer.pop(), next_out++);
  EXPECT_TRUE(producer.push(next_in++));  // one freed slot is seen again
  EXPECT_FALSE(producer.push(-1.0f));
  std::vector<float> rest;
  EXPECT_EQ(consumer.pop_into(rest), 5u);
  for (float v : rest) EXPECT_EQ(v, next_out++);
}

TEST(SampleRing, TwoThreadsSeeEverySampleInOrder) {
  constexpr size_t kCount = 3'000'000;
  auto [producer, consumer] = SampleRing::create(1000);  // small: both sides meet full and empty often
  std::thread writer([&p = producer] {
    for (size_t i = 0; i < kCount;) {
      if (p.push(static_cast<float>(i % 1'000'000))) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  size_t received = 0;
  size_t mismatches = 0;
  while (received < kCount) {
    if (auto v = consumer.pop()) {
      if (*v != static_cast<float>(received % 1'000'000)) ++mismatches;
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_FALSE(consumer.pop());
}

// ---- Candidate choice ----

TEST(PinnedCandidate, PrefersMonoThenI16F32U16AndTheEarliestOfEqualScores) {
  using R = InputConfigRange;
  struct Case {
    const char* what;
    std::vector<R> ranges;
    std::optional<StreamCandidate> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"only 44.1 kHz", {R{44100, 44100, 1, SampleFormat::I16}, R{8000, 44100, 2, SampleFormat::F32}}, std::nullopt},
      {"format not capturable", {R{48000, 48000, 1, SampleFormat::I24}}, std::nullopt},
      {"mono F32 beats stereo I16",
       {R{48000, 48000, 2, SampleFormat::I16}, R{48000, 48000, 1, SampleFormat::F32}},
       StreamCandidate{48000, 1, SampleFormat::F32, true}},
      {"mono U16 beats stereo I16",
       {R{48000, 48000, 2, SampleFormat::I16}, R{44100, 96000, 1, SampleFormat::U16}},
       StreamCandidate{48000, 1, SampleFormat::U16, true}},
      {"I16 beats F32 at equal channels",
       {R{8000, 96000, 2, SampleFormat::F32}, R{48000, 48000, 6, SampleFormat::I16}},
       StreamCandidate{48000, 6, SampleFormat::I16, true}},
      {"equal scores: first wins",
       {R{48000, 48000, 2, SampleFormat::F32}, R{48000, 48000, 4, SampleFormat::F32}},
       StreamCandidate{48000, 2, SampleFormat::F32, true}},
      {"range bounds are inclusive",
       {R{16000, 48000, 1, SampleFormat::U16}, R{48000, 192000, 1, SampleFormat::I16}},
       StreamCandidate{48000, 1, SampleFormat::I16, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::choose_pinned(c.ranges), c.expected) << c.what;
  }
}

// ---- start_capture with a scripted backend ----

class StartCapture : public ::testing::Test {
 protected:
  TempDataHome home;
  boost::asio::thread_pool pool{2};
  FakeBackend backend;

  ~StartCapture() override { pool.join(); }

  std::expected<Recorder, RecorderError> start(std::optional<std::string> name = std::nullopt) {
    return start_capture(backend, pool.get_executor(), name);
  }
};

TEST_F(StartCapture, NamedDeviceIsMatchedExactlyWithoutFallback) {
  backend.devices = {FakeDevice{"Mic"}, FakeDevice{std::nullopt}, FakeDevice{"USB Mic"}};
  backend.default_index = 0;
  auto missing = start("mic");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RecorderError::no_device());
  EXPECT_EQ(missing.error().display(), "no input device found");
  EXPECT_TRUE(backend.streams.empty());  // the default device was not tried

  auto rec = start("USB Mic");  // the unreadable name is skipped
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_THAT(home.log_messages().back(), HasSubstr("device=Some(\"USB Mic\")"));
  std::move(*rec).stop_blocking();
}

TEST_F(StartCapture, ListingAndDefaultConfigFailuresAreConfigErrors) {
  backend.list_error = "host gone";
  auto listed = start("Mic");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "portaudio config: host gone");

  backend.list_error.reset();
  backend.devices = {FakeDevice{"Mic",
                                {InputConfigRange{48000, 48000, 1, SampleFormat::I16}},
                                std::nullopt,
                                std::unexpected(std::string("no default format"))}};
  backend.default_index = 0;
  auto configured = start();
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), RecorderError::config("no default format"));
  EXPECT_TRUE(backend.streams.empty());  // nothing built although a 48 kHz range exists
  EXPECT_TRUE(home.log_messages().empty());

  backend.default_index.reset();
  EXPECT_EQ(start().error(), RecorderError::no_device());
}

TEST_F(StartCapture, PinnedCandidateFirstThenTheDefault) {
  backend.devices = {FakeDevice{
      "Mic",
      {InputConfigRange{48000, 48000, 2, SampleFormat::I16}, InputConfigRange{48000, 48000, 1, SampleFormat::F32}},
      std::nullopt,
      InputConfig{44100, 2, SampleFormat::F32}}};
  backend.default_index = 0;
  auto rec = start();
  ASSERT_TRUE(rec);
  ASSERT_EQ(backend.streams.size(), 1u);
  EXPECT_EQ(FakeBackend::key(backend.streams[0]->config), "48000/1/F32");
  EXPECT_EQ(rec->sample_rate(), 48000u);
  EXPECT_EQ(rec->channels(), 1u);
  EXPECT_THAT(home.log_messages(),
              ElementsAre("start inRdp=false requestedRate=48000 actualRate=48000 channels=1 format=F32 "
                          "device=Some(\"Mic\") pinned=true"));
  std::move(*rec).stop_blocking();
}

TEST_F(StartCapture, OnlyA44kDeviceStartsItsDefault) {
  backend.devices = {FakeDevice{"Old",
                                {InputConfigRange{44100, 44100, 1, SampleFormat::I16}},
                                std::nullopt,
                                InputConfig{44100, 1, SampleFormat::I16}}};
  backend.default_index = 0;
  auto rec = start();
  ASSERT_TRUE(rec);
  EXPECT_EQ(backend.streams.size(), 1u);
  EXPECT_THAT(home.log_messages().back(), HasSubstr("actualRate=44100 channels=1 format=I16"));
  EXPECT_THAT(home.log_messages().back(), HasSubstr("pinned=false"));
  std::move(*rec).stop_blocking();
}

TEST_F(StartCapture, FailedAttemptsAreLoggedAndTheNextCandidateTried) {
  backend.devices = {FakeDevice{"Mic",
                                {InputConfigRange{48000, 48000, 1, SampleFormat::I16}},
                                std::nullopt,
                                InputConfig{44100, 2, SampleFormat::F32}}};
  backend.default_index = 0;
  backend.build_errors["48000/1/I16"] = "device busy";
  auto rec = start();
  ASSERT_TRUE(rec);
  EXPECT_THAT(home.log_messages(),
              ElementsAre("build failed (pinned=true) rate=48000 channels=1 format=I16: portaudio stream: device busy",
                          "start inRdp=false requestedRate=48000 actualRate=44100 channels=2 format=F32 "
                          "device=Some(\"Mic\") pinned=false"));
  std::move(*rec).stop_blocking();

  backend.build_errors.clear();
  backend.start_errors["48000/1/I16"] = "cannot start";
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(home.log_messages().at(3), "play failed (pinned=true) rate=48000 channels=1 format=I16: cannot start");
  ASSERT_EQ(backend.streams.size(), 4u);
  EXPECT_TRUE(backend.streams[2]->released);  // the stream that did not start was let go
  EXPECT_FALSE(backend.streams[3]->released);
  std::move(*again).stop_blocking();
  EXPECT_TRUE(backend.streams[3]->released);
}

TEST_F(StartCapture, AllCandidatesFailingReturnsTheLastFailure) {
  backend.devices = {FakeDevice{"Mic",
                                {InputConfigRange{48000, 48000, 1, SampleFormat::F32}},
                                std::nullopt,
                                InputConfig{48000, 2, SampleFormat::I24}}};
  backend.default_index = 0;
  backend.start_errors["48000/1/F32"] = "cannot start";
  auto rec = start();
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), RecorderError::unsupported_format(SampleFormat::I24));
  EXPECT_EQ(rec.error().display(), "unsupported sample format: I24");
  EXPECT_EQ(home.log_messages().back(),
            "build failed (pinned=false) rate=48000 channels=2 format=I24: unsupported sample format: I24");
  EXPECT_EQ(backend.streams.size(), 1u);  // I24 is never built

  // Only a start failure left: that is the result.
  backend.devices[0].default_config = InputConfig{48000, 1, SampleFormat::F32};
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), RecorderError::stream("cannot start"));
  EXPECT_EQ(second.error().display(), "portaudio stream: cannot start");
}

// ---- Recording and stopping ----

TEST_F(StartCapture, StopReturnsEverythingDeliveredUntilTheStreamIsReleased) {
  backend.devices = {FakeDevice{"Mic", {InputConfigRange{48000, 48000, 2, SampleFormat::I16}}}};
  backend.default_index = 0;
  auto rec = start();
  ASSERT_TRUE(rec);
  auto level = rec->level();
  auto& stream = *backend.streams.at(0);
  stream.deliver_i16({32767, -32767, 0, 0});
  stream.deliver_i16({});
  stream.deliver_i16({16384, 16384});
  // The layer hands over one more buffer while the stream is being released.
  stream.last_buffer_on_release = {-32768, 32767};
  auto clip = std::move(*rec).stop_blocking();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->sample_rate, 48000u);
  EXPECT_EQ(clip->channels, 2u);
  EXPECT_THAT(clip->samples, ElementsAre(1.0f, -1.0f, 0.0f, 0.0f, 16384.0f / 32767.0f, 16384.0f / 32767.0f,
                                         -32768.0f / 32767.0f, 1.0f));
  EXPECT_EQ(home.log_messages().back(), "stop samples=8 rate=48000 channels=2");
  EXPECT_EQ(level->load(), 1.0f);  // the share keeps the last value
}

TEST_F(StartCapture, ARecordingStopsGrowingOneSecondPastTheLimit) {
  // A slow device keeps the numbers small: 601 s at 1 kHz mono is 601,000 samples.
  backend.devices = {FakeDevice{"Mic", {}, std::nullopt, platform::InputConfig{1000, 1, SampleFormat::I16}}};
  backend.default_index = 0;
  auto rec = start();
  ASSERT_TRUE(rec);
  auto& stream = *backend.streams.at(0);
  const std::vector<int16_t> second(1000, 100);
  for (int s = 0; s < 700; ++s) stream.deliver_i16(second);  // fits the ring even when the reader is slow
  auto clip = std::move(*rec).stop_blocking();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->samples.size(), 601'000u);
  // At the recogniser's rate the kept second is still past its limit of 9,600,000 samples.
  EXPECT_EQ(internal::recording_sample_cap(16000, 1), 9'616'000u);
  EXPECT_EQ(internal::recording_sample_cap(48000, 2), 57'696'000u);
}

TEST_F(StartCapture, StopRightAfterStartGivesAnEmptyClip) {
  backend.devices = {FakeDevice{"Mic"}};
  backend.default_index = 0;
  auto rec = start();
  ASSERT_TRUE(rec);
  auto clip = std::move(*rec).stop_blocking();
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->samples.empty());
  EXPECT_EQ(home.log_messages().back(), "stop samples=0 rate=48000 channels=1");
}

TEST_F(StartCapture, AwaitedStopOnTheRuntime) {
  backend.devices = {FakeDevice{"Mic"}};
  backend.default_index = 0;
  runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
  auto rec = start_capture(backend, rt.blocking_executor(), std::nullopt);
  ASSERT_TRUE(rec);
  backend.streams.at(0)->deliver_f32({0.5f, -0.25f});
  auto clip = rt.block_on([r = std::move(*rec)]() mutable { return std::move(r).stop(); });
  ASSERT_TRUE(clip);
  EXPECT_THAT(clip->samples, ElementsAre(0.5f, -0.25f));
}

TEST_F(StartCapture, DroppedRecorderReleasesItsStreamAndEndsItsReader) {
  backend.devices = {FakeDevice{"Mic"}};
  backend.default_index = 0;
  boost::asio::thread_pool one(1);
  {
    auto rec = start_capture(backend, one.get_executor(), std::nullopt);
    ASSERT_TRUE(rec);
  }
  EXPECT_TRUE(backend.streams.at(0)->released);
  // With a single worker, a later job runs only once the reader has given the thread back.
  std::promise<void> ran;
  boost::asio::post(one, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  one.join();
}

TEST_F(StartCapture, ReaderThatNeverRanIsReportedAsCancelled) {
  backend.devices = {FakeDevice{"Mic"}};
  backend.default_index = 0;
  std::optional<std::expected<Recorder, RecorderError>> rec;
  {
    // A pool that is shut down destroys the queued reader without running it.
    boost::asio::thread_pool stopped(1);
    stopped.stop();
    stopped.join();
    rec.emplace(start_capture(backend, stopped.get_executor(), std::nullopt));
  }
  ASSERT_TRUE(*rec);
  auto clip = std::move(**rec).stop_blocking();
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().display(), "portaudio stream: reader join: reader task was cancelled");
}

}  // namespace
}  // namespace nuvek::audio
