// The audio debug log: a plain text file of capture diagnostics that survives restarts, independent of the
// process log. Lines are "{time} [audio] {message}", the time in UTC as 2026-12-16T00:42:43.123Z.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvek::audio {

inline constexpr std::string_view kAudioDebugLogName = "audio_debug.log";
inline constexpr std::string_view kAudioDebugOldLogName = "audio_debug.old.log";
// A current file of more than this many bytes becomes the previous file before the next line.
inline constexpr std::uintmax_t kAudioDebugLogRotateAbove = 1'000'000;

// $XDG_DATA_HOME/nuvek, else ~/.local/share/nuvek; nothing when neither variable is usable.
std::optional<std::filesystem::path> audio_debug_log_folder();

// Appends one line, rotating first when the file is too large. Every failure is swallowed.
void append_audio_debug_log(std::string_view message);

// "%Y-%m-%dT%H:%M:%S%.3fZ".
std::string format_log_time(std::chrono::system_clock::time_point t);

}  // namespace nuvek::audio
