/*
 * Builds four short sounds in memory as WAV files and plays one of them on a detached thread. The
 * first request for a sound synthesises all four into one static set; after that only views of
 * those bytes are passed along, not copies. Picking the bytes and clamping the volume happen on
 * the caller's thread, while opening the output, decoding and waiting happen on the new one. A
 * playback failure travels back as text from the blocking player and ends as a warning in the log.
 */
#include "audio/feedback.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/wav.hpp"
#include "log/log.hpp"

namespace nuvek::audio {

namespace {

constexpr std::string_view kFeedbackLogTarget = "nuvek_core::audio::feedback";

// 10 ms at 44.1 kHz.
constexpr size_t kFadeSamples = 441;

struct ToneShape {
  size_t samples;
  double from_hz;  // the frequency at the first sample
  double to_hz;    // the frequency at the last sample (the same for a steady tone)
};

constexpr ToneShape kClassicStart{5292, 500.0, 1000.0};
constexpr ToneShape kClassicStop{5292, 750.0, 350.0};
constexpr ToneShape kSubtleStart{2646, 880.0, 880.0};
constexpr ToneShape kSubtleStop{2646, 660.0, 660.0};

// A linear frequency sweep (or a steady tone) under a linear fade-in and fade-out. The phase is placed so that
// the middle sample sits on a crest, which makes the peak exactly kFeedbackPeak.
std::vector<int16_t> tone(const ToneShape& shape) {
  const size_t n = shape.samples;
  std::vector<double> phase(n);
  double acc = 0.0;
  // The phase is a running sum of per-sample steps, stored before each step is added, so a sweep
  // changes pitch without a jump in the wave. At 500 Hz one step is 2 * pi * 500 / 44100, about
  // 0.071 radians.
  for (size_t i = 0; i < n; ++i) {
    phase[i] = acc;
    const double t = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
    const double hz = shape.from_hz + (shape.to_hz - shape.from_hz) * t;
    acc += 2.0 * std::numbers::pi * hz / kFeedbackSampleRate;
  }
  const double crest = phase[n / 2];
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double rise = static_cast<double>(i) / kFadeSamples;
    const double fall = static_cast<double>(n - 1 - i) / kFadeSamples;
    // With 5292 samples the middle one is 2646: rise is 6.0 and fall about 5.998, so the envelope
    // is 1 and the crest keeps its full height. The first sample has rise 0 and the last has fall
    // 0, so both come out as 0. A shape needs at least 883 samples for its middle to escape both
    // fades.
    const double envelope = std::min({1.0, rise, fall});
    const double value = kFeedbackPeak * envelope * std::sin(phase[i] - crest + std::numbers::pi / 2);
    out[i] = static_cast<int16_t>(std::lround(value));
  }
  return out;
}

std::vector<uint8_t> wav_file(const std::vector<int16_t>& samples) {
  // A few thousand samples always fit the header's sizes.
  return encode_wav_mono16(samples, kFeedbackSampleRate).value();
}

struct SoundSet {
  std::vector<uint8_t> classic_start = wav_file(tone(kClassicStart));
  std::vector<uint8_t> classic_stop = wav_file(tone(kClassicStop));
  std::vector<uint8_t> subtle_start = wav_file(tone(kSubtleStart));
  std::vector<uint8_t> subtle_stop = wav_file(tone(kSubtleStop));
};

const SoundSet& sounds() {
  // Initialised once even when several threads ask at the same time, and const afterwards, so
  // views into it need no lock.
  static const SoundSet set;
  return set;
}

}  // namespace

std::span<const uint8_t> feedback_sound_wav(FeedbackSound which, std::string_view theme) {
  const SoundSet& s = sounds();
  const bool start = which == FeedbackSound::Start;
  if (theme == kClassicTheme) return start ? s.classic_start : s.classic_stop;
  return start ? s.subtle_start : s.subtle_stop;
}

float clamp_feedback_volume(float volume) {
  // std::clamp would hand NaN back unchanged, because every comparison with it is false.
  if (std::isnan(volume)) return 0.0f;
  return std::clamp(volume, 0.0f, 1.0f);
}

std::expected<void, std::string> play_wav_blocking(platform::SoundPlayer& player, std::span<const uint8_t> wav,
                                                   float volume) {
  const std::string layer(player.layer_name());
  auto output = player.open_default_output();
  if (!output) return std::unexpected(layer + " output: " + output.error());
  auto sink = (*output)->create_sink();
  if (!sink) return std::unexpected(layer + " sink: " + sink.error());
  // Decoding comes last, so bad bytes are reported only once an output and a sink exist. The early
  // return still destroys the sink before the output, since locals go in reverse order of
  // declaration.
  auto sound = platform::decode_wav(wav);
  if (!sound) return std::unexpected("wav decode: " + sound.error());
  (*sink)->set_volume(volume);
  (*sink)->append(std::move(*sound));
  (*sink)->wait_until_played();
  // The sink goes before the output it plays on.
  sink->reset();
  output->reset();
  return {};
}

void feedback_sound_thread_main(platform::SoundPlayer& player, std::span<const uint8_t> wav, float volume) {
  if (auto played = play_wav_blocking(player, wav, volume); !played) {
    log::warn(kFeedbackLogTarget, "sound feedback: {}", played.error());
  }
}

void play_feedback_sound(FeedbackSound which, std::string_view theme, float volume,
                         std::shared_ptr<platform::SoundPlayer> player) {
  const std::span<const uint8_t> wav = feedback_sound_wav(which, theme);
  const float gain = clamp_feedback_volume(volume);
  try {
    // The closure owns a share of the player, which keeps it alive until the detached thread ends.
    std::thread([player = std::move(player), wav, gain] { feedback_sound_thread_main(*player, wav, gain); }).detach();
  } catch (const std::system_error& e) {
    log::warn(kFeedbackLogTarget, "sound feedback: no thread for the sound: {}", e.what());
  }
}

void play_feedback_sound(FeedbackSound which, std::string_view theme, float volume) {
  play_feedback_sound(which, theme, volume, platform::system_sound_player());
}

}  // namespace nuvek::audio
