#include "audio/debug_log.hpp"
#include "audio/devices.hpp"
#include "support.hpp"
#include "platform/headless/virtual_mic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
// g++ 12 takes std::regex's moves of its own automaton states for reads of uninitialised members (a false
// positive inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace nuvek::audio {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::FakeDevice;
using test::TempDataHome;

// ---- Device list ----

TEST(ListInputDevices, MarksEveryDeviceNamedLikeTheDefault) {
  FakeBackend backend;
  backend.devices = {FakeDevice{"Mic A"}, FakeDevice{"Mic B"}, FakeDevice{"Mic A"}};
  backend.default_index = 2;
  auto list = list_input_devices(backend);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<InputDeviceInfo>{{"Mic A", true}, {"Mic B", false}, {"Mic A", true}}));

  auto json = audio_list_devices(backend);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"([{"name":"Mic A","is_default":true},{"name":"Mic B","is_default":false},)"
                          R"({"name":"Mic A","is_default":true}])");
}

TEST(ListInputDevices, NoDefaultMarksNothingAndAnUnreadableNameFailsTheList) {
  FakeBackend backend;
  backend.devices = {FakeDevice{"Mic A"}, FakeDevice{"Mic B"}};
  auto none = list_input_devices(backend);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<InputDeviceInfo>{{"Mic A", false}, {"Mic B", false}}));

  // A name that cannot be read ends the call: never a partial list.
  backend.devices.push_back(FakeDevice{std::nullopt});
  auto list = list_input_devices(backend);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "name unreadable");
}

TEST(ListInputDevices, EmptyAndFailedListings) {
  FakeBackend backend;
  auto empty = audio_list_devices(backend);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");

  backend.list_error = "host gone";
  auto failed = audio_list_devices(backend);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "portaudio: host gone");
}

TEST(ListInputDevices, VirtualMicrophoneSurvivesABrokenRealLayer) {
  auto broken = std::make_unique<FakeBackend>();
  broken->list_error = "PortAudio init failed";
  auto combined = platform::combine_capture_backends(
      platform::make_virtual_mic_backend(platform::VirtualMicOptions{"/nonexistent.wav"}), std::move(broken));
  auto list = list_input_devices(*combined);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<InputDeviceInfo>{{"Virtual microphone", true}}));

  auto alone = std::make_unique<FakeBackend>();
  alone->list_error = "PortAudio init failed";
  auto only_real = platform::combine_capture_backends(nullptr, std::move(alone));
  EXPECT_EQ(audio_list_devices(*only_real).error(), "portaudio: PortAudio init failed");
}

TEST(ListInputDevices, VirtualMicrophoneComesBeforeRealDevices) {
  auto real = std::make_unique<FakeBackend>();
  real->devices = {FakeDevice{"Built-in"}};
  real->default_index = 0;
  auto combined = platform::combine_capture_backends(
      platform::make_virtual_mic_backend(platform::VirtualMicOptions{"/nonexistent.wav"}), std::move(real));
  auto list = list_input_devices(*combined);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<InputDeviceInfo>{{"Virtual microphone", true}, {"Built-in", false}}));
}

// ---- Audio debug log ----

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AudioDebugLog, LineFormat) {
  TempDataHome home;
  append_audio_debug_log("start pinned=true");
  append_audio_debug_log("two\nlines");
  std::string text = read_all(home.log_path());
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[audio\] start pinned=true\n)"
                  R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[audio\] two\nlines\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 16} + hours{0} + minutes{42} + seconds{3} + milliseconds{7};
  EXPECT_EQ(format_log_time(t), "2026-12-16T00:42:03.007Z");
  EXPECT_EQ(format_log_time(sys_days{year{1999} / 1 / 2} + microseconds{999'999}), "1999-01-02T00:00:00.999Z");
}

TEST(AudioDebugLog, RotatesOnlyAboveOneMillionBytes) {
  struct Case {
    size_t existing;
    bool rotated;
  };
  for (Case c : {Case{1'000'000, false}, Case{1'000'001, true}}) {
    SCOPED_TRACE(c.existing);
    TempDataHome home;
    fs::create_directories(home.log_path().parent_path());
    const fs::path old = home.log_path().parent_path() / "audio_debug.old.log";
    std::ofstream(old) << "previous generation\n";
    std::ofstream(home.log_path(), std::ios::binary) << std::string(c.existing, 'x');

    append_audio_debug_log("next");
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.existing);  // replaced, not appended to
      EXPECT_THAT(read_all(home.log_path()), ::testing::EndsWith(" [audio] next\n"));
      EXPECT_EQ(home.log_messages().size(), 1u);
    } else {
      EXPECT_EQ(read_all(old), "previous generation\n");
      EXPECT_GT(fs::file_size(home.log_path()), c.existing);
    }
  }
}

TEST(AudioDebugLog, FolderFollowsXdgDataHomeThenHome) {
  std::optional<std::string> xdg, home_dir;
  if (const char* v = std::getenv("XDG_DATA_HOME")) xdg = v;
  if (const char* v = std::getenv("HOME")) home_dir = v;

  setenv("XDG_DATA_HOME", "/data/u", 1);
  EXPECT_EQ(audio_debug_log_folder(), fs::path("/data/u/nuvek"));
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(audio_debug_log_folder(), fs::path("/home/u/.local/share/nuvek"));
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(audio_debug_log_folder(), fs::path("/home/u/.local/share/nuvek"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(audio_debug_log_folder(), std::nullopt);  // never a shared temporary folder
  append_audio_debug_log("nowhere to go");            // and no failure

  if (xdg) setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  if (home_dir) setenv("HOME", home_dir->c_str(), 1);
}

TEST(AudioDebugLog, UnwritableFolderIsSwallowed) {
  TempDataHome home;
  std::ofstream(home.root() / "nuvek") << "a file where the folder should be";
  append_audio_debug_log("lost");
  EXPECT_EQ(read_all(home.root() / "nuvek"), "a file where the folder should be");
}

}  // namespace
}  // namespace nuvek::audio
