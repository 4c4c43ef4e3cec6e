// The start and stop sounds of a recording, and the player that plays one of them without holding up the
// caller.
//
// The sounds are complete 44.1 kHz mono 16-bit WAV files generated in memory on first use: the "classic"
// theme's are 120 ms sweeps, every other theme's 60 ms steady tones; each rises from silence in 10 ms, holds a
// peak of 13106 (0.4 of full scale) and fades back to silence in 10 ms.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sound_player.hpp"

namespace nuvek::audio {

enum class FeedbackSound { Start, Stop };

inline constexpr std::string_view kClassicTheme = "classic";
inline constexpr uint32_t kFeedbackSampleRate = 44100;
inline constexpr int16_t kFeedbackPeak = 13106;

// The WAV bytes for `which` in `theme`: the classic sounds when `theme` is exactly "classic" (same case), the
// subtle ones for any other text. Valid for the life of the process.
std::span<const uint8_t> feedback_sound_wav(FeedbackSound which, std::string_view theme);

// Into 0.0 ... 1.0; NaN plays silently.
float clamp_feedback_volume(float volume);

// Plays the bytes on `player` at `volume` (a linear gain) and returns once they have been played. Errors:
// "<layer> output: ...", "<layer> sink: ...", "wav decode: ...".
std::expected<void, std::string> play_wav_blocking(platform::SoundPlayer& player, std::span<const uint8_t> wav,
                                                   float volume);

// Runs the player; a failure becomes one warning "sound feedback: <error>" and nothing else.
void feedback_sound_thread_main(platform::SoundPlayer& player, std::span<const uint8_t> wav, float volume);

// Chooses the sound, clamps the volume and plays it on a new thread of its own that nothing waits for; returns
// at once. Sounds started close together overlap. When no thread can be started the sound is skipped with a
// warning.
void play_feedback_sound(FeedbackSound which, std::string_view theme, float volume,
                         std::shared_ptr<platform::SoundPlayer> player);
// The same on the process's playback layer.
void play_feedback_sound(FeedbackSound which, std::string_view theme, float volume);

}  // namespace nuvek::audio
