#pragma once
// Running sorvel-transcribe from a test: the audio as a WAV file and the tool's status and output.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace sorvel::tool_run {

// A WAV file of the scripted audio in the temporary folder, removed with the object.
struct TempWav {
  std::filesystem::path path;

  TempWav(std::span<const float> samples, std::string_view tag) {
    std::string name = "sorvel-transcribe-test-";
    name += tag;
    name += "-" + std::to_string(getpid()) + ".wav";
    path = std::filesystem::temp_directory_path() / name;
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;  // the scripted values are far outside [-1, 1]
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file != nullptr) {
      sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
      EXPECT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
                static_cast<sf_count_t>(samples.size()));
      sf_close(file);
    }
  }
  ~TempWav() { std::filesystem::remove(path); }
};

inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  std::array<char, 4096> buffer{};
  while (pipe != nullptr && fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    output += buffer.data();
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  return {status, output};
}

}  // namespace sorvel::tool_run
