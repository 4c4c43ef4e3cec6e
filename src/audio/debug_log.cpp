#include "audio/debug_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nuvek::audio {

namespace fs = std::filesystem;

std::optional<fs::path> audio_debug_log_folder() {
  // Per-user data only: never a shared temporary folder, where another user could plant or read the file.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0' && fs::path(data_home).is_absolute()) {
    return fs::path(data_home) / "nuvek";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "share" / "nuvek";
  }
  return std::nullopt;
}

std::string format_log_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss<milliseconds> time{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

void append_audio_debug_log(std::string_view message) {
  try {
    auto folder = audio_debug_log_folder();
    if (!folder) return;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return;
    const fs::path current = *folder / kAudioDebugLogName;
    const fs::path old = *folder / kAudioDebugOldLogName;
    auto size = fs::file_size(current, ec);
    if (!ec && size > kAudioDebugLogRotateAbove) {
      fs::remove(old, ec);
      fs::rename(current, old, ec);  // on failure the line goes to the large file
    }
    std::string line = fmt::format("{} [audio] {}\n", format_log_time(std::chrono::system_clock::now()), message);
    std::FILE* f = std::fopen(current.c_str(), "ab");
    if (f == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } catch (...) {
    // Diagnostics must never fail or interrupt a capture.
  }
}

}  // namespace nuvek::audio
