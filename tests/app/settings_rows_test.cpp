// The settings rows answered through the command bridge, as the front-end calls them.
#include "platform/shell.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// A null `answer` means that any error will do and its wording is not compared.
struct Exchange {
  const char* request;  // without the id
  const char* answer;   // the reply's "ok" or "error" member, as JSON
};

// Sends every request with ids 1..n and returns the replies by id.
std::map<int, Json> drive(const test::TempDir& dir, const std::vector<std::string>& requests) {
  test::Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()},
                  {{"NO_COLOR", "1"}, {"NUVEK_VIRTUAL_MIC", std::nullopt}}, true);
  for (size_t i = 0; i < requests.size(); ++i) {
    auto r = Json::parse(requests[i]);
    // Ids start at 1, so the reply to `requests[i]` is found under i + 1.
    r["id"] = i + 1;
    p.write_stdin(r.dump() + "\n");
  }
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
  std::map<int, Json> out;
  for (const auto& line : p.stdout_lines()) {
    // Parsing throws on a line that is not JSON, which fails the calling test. Events carry no id
    // and are dropped by the next line.
    auto j = Json::parse(line);
    if (j.contains("id") && j["id"].is_number()) out[j["id"].get<int>()] = j;
  }
  return out;
}

TEST(SettingsRows, DefaultsNormalisationAndRefusalsThroughTheBridge) {
  // The order matters, since all requests go to one process and each getter reads what the earlier
  // setters left. A wrong theme, `Dark`, is refused with an error, whereas the overlay position
  // `TOP` is accepted and reads back as `bottom`; the exact `top` is kept. A null device name
  // clears the selection made just before it.
  const Exchange cases[] = {
      {R"({"cmd":"theme_get"})", R"({"ok":"system"})"},
      {R"({"cmd":"theme_set","args":{"value":"Dark"}})",
       R"({"error":"theme must be one of system|light|dark, got `Dark`"})"},
      {R"({"cmd":"theme_set","args":{}})",
       R"({"error":"invalid args `value` for command `theme_set`: command theme_set missing required key value"})"},
      {R"({"cmd":"theme_set","args":{"value":"light"}})", R"({"ok":null})"},
      {R"({"cmd":"theme_get"})", R"({"ok":"light"})"},
      {R"({"cmd":"overlay_position_set","args":{"position":"TOP"}})", R"({"ok":null})"},
      {R"({"cmd":"overlay_position_get"})", R"({"ok":"bottom"})"},
      {R"({"cmd":"overlay_position_set","args":{"position":"top"}})", R"({"ok":null})"},
      {R"({"cmd":"overlay_position_get"})", R"({"ok":"top"})"},
      {R"({"cmd":"paste_method_get"})", R"({"ok":"auto"})"},
      {R"({"cmd":"fuzzy_threshold_set","args":{"value":0.5}})", R"({"ok":null})"},
      {R"({"cmd":"fuzzy_threshold_get"})", R"({"ok":0.5})"},
      {R"({"cmd":"filler_cleanup_set","args":{"value":"yes"}})", nullptr},
      {R"({"cmd":"audio_device_set_selected","args":{"name":"USB mic"}})", R"({"ok":null})"},
      {R"({"cmd":"audio_device_get_selected"})", R"({"ok":"USB mic"})"},
      {R"({"cmd":"audio_device_set_selected","args":{"name":null}})", R"({"ok":null})"},
      {R"({"cmd":"audio_device_get_selected"})", R"({"ok":null})"},
      {R"({"cmd":"language_get"})", R"({"ok":null})"},
      {R"({"cmd":"vad_get"})", R"({"ok":true})"},
      {R"({"cmd":"vad_set","args":{"enabled":false}})", R"({"ok":null})"},
      {R"({"cmd":"vad_get"})", R"({"ok":false})"},
  };
  test::TempDir dir;
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto replies = drive(dir, requests);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Asked with `count` first, because indexing the map would insert a null reply for a missing
    // id.
    ASSERT_TRUE(replies.count(static_cast<int>(i + 1))) << cases[i].request;
    auto reply = replies[static_cast<int>(i + 1)];
    // The expected answers are written without an id. The rest is compared as a whole, so an
    // unexpected extra member fails as well.
    reply.erase("id");
    if (cases[i].answer) {
      EXPECT_EQ(reply, Json::parse(cases[i].answer)) << cases[i].request;
    } else {
      EXPECT_TRUE(reply.contains("error")) << cases[i].request << " → " << reply.dump();
    }
  }
  // Every setter saved at once: the store file holds the values.
  std::ifstream f(dir.path() / "d" / "config" / "nuvek.store.json");
  // The file is read after `drive` has waited for the process to exit, so nothing is still writing
  // to it. The theme is `light`, the one accepted value.
  auto stored = Json::parse(f);
  EXPECT_EQ(stored["settings.theme"], "light");
  EXPECT_EQ(stored["settings.overlayPosition"], "top");
  EXPECT_EQ(stored["settings.vadEnabled"], false);
}

TEST(SettingsRows, DeviceListNamesTheVirtualMicrophone) {
  test::TempDir dir;
  auto wav = dir.path() / "mic.wav";
  // The recording has to exist before the program starts, since its path is passed in the
  // environment. It is a mono tone of 0.2 seconds.
  ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 1 " + wav.string() + " synth 0.2 sine 440").c_str()), 0);
  test::Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, {{"NUVEK_VIRTUAL_MIC", wav.string()}},
                  true);
  p.write_stdin(R"({"id":1,"cmd":"audio_list_devices"})"
                "\n");
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(test::kProcessWait), 0);
  // Stays null if no line carries an id, which the first assertion below catches. Were there
  // several such lines, the last would be kept.
  Json reply;
  for (const auto& line : p.stdout_lines())
    if (auto j = Json::parse(line); j.contains("id")) reply = j;
  ASSERT_TRUE(reply.is_object()) << p.all_stdout();
  ASSERT_TRUE(reply["ok"].is_array()) << reply.dump();
  // Guards the index on the next line. The virtual microphone has to come first and be the
  // default; further devices may follow it.
  ASSERT_FALSE(reply["ok"].empty());
  EXPECT_EQ(reply["ok"][0], Json::parse(R"({"name":"Virtual microphone","is_default":true})"));
}

}  // namespace
}  // namespace nuvek::app
