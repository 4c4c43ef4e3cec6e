/*
 * Checks the virtual desktop that the paste tests run against: the JSON log of its operations, the
 * choice of that log's path, and the fault rules that decide which calls fail. The log tests run a
 * paste or call the desktop directly, then read the file back and compare it line by line.
 * Clipboard and key operations share one sequence, so the order of the lines is the order of the
 * calls.
 */
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace nuvek::paste::testing {
namespace {

using ::testing::ElementsAre;

// Removes what an earlier run left, because the log is appended to and old lines would upset the
// counts. The folder is not created again here: that is left to the desktop.
std::filesystem::path fresh_dir(std::string_view name) {
  auto dir = std::filesystem::path(NUVEK_BINARY_DIR) / "test-output" / "paste" / name;
  std::filesystem::remove_all(dir);
  return dir;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class VirtualDesktopLog : public PasteHarness {};

TEST_F(VirtualDesktopLog, OneJsonLinePerOperationInVirtualTime) {
  auto path = fresh_dir("jsonl") / "virtual-desktop.jsonl";
  // Replaces the fixture's desktop but keeps its clock, so the times are exact: the paste keys at
  // 30 ms, the submit key 150 ms later at 180, the restore 500 ms after the keys at 530.
  desk = VirtualDesktop::make(path, clock);
  desk->set_clipboard_text("old");
  // Only the submit click matches this fault. The paste still succeeds, and the log keeps the
  // failed click with its error.
  desk->inject({.op = DesktopOp::Click, .key = Key::Enter, .error = "no focus"});

  ASSERT_TRUE(paste("héllo \"x\"", true, PasteMethod::Clipboard, AutoSubmitKey::Enter));
  run_for();

  EXPECT_THAT(read_lines(path),
              ElementsAre(R"({"seq":1,"t_ms":0.0,"op":"clipboard.read_text","text":"old","ok":true})",
                          R"({"seq":2,"t_ms":0.0,"op":"clipboard.write_text","text":"héllo \"x\"","ok":true})",
                          R"({"seq":3,"t_ms":30.0,"op":"keys.create","ok":true})",
                          R"({"seq":4,"t_ms":30.0,"op":"keys.press","key":"Control","ok":true})",
                          R"({"seq":5,"t_ms":30.0,"op":"keys.click","key":"V","ok":true})",
                          R"({"seq":6,"t_ms":30.0,"op":"keys.release","key":"Control","ok":true})",
                          R"({"seq":7,"t_ms":30.0,"op":"keys.drop","ok":true})",
                          R"({"seq":8,"t_ms":180.0,"op":"keys.create","ok":true})",
                          R"({"seq":9,"t_ms":180.0,"op":"keys.click","key":"Enter","ok":false,"error":"no focus"})",
                          R"({"seq":10,"t_ms":180.0,"op":"keys.drop","ok":true})",
                          R"({"seq":11,"t_ms":530.0,"op":"clipboard.read_text","text":"héllo \"x\"","ok":true})",
                          R"({"seq":12,"t_ms":530.0,"op":"clipboard.write_text","text":"old","ok":true})"));
}

TEST_F(VirtualDesktopLog, AppendsAcrossDesktopsAndKeepsEveryLineParseable) {
  auto path = fresh_dir("append") / "nested" / "log.jsonl";
  // This desktop is gone at the end of the statement, so the next one opens a file that already
  // has a line.
  VirtualDesktop::make(path, clock)->write_text("one").value();
  {
    auto second = VirtualDesktop::make(path, clock);
    (void)second->read_text();
    // No error text is given, so the default "injected failure" is what the log must show.
    second->inject({.op = DesktopOp::TypeText, .throws = true});
    auto synth = second->create().value();
    // The two bytes are not valid UTF-8, which JSON text cannot carry. Each is logged as one
    // replacement character, the bytes EF BF BD.
    EXPECT_THROW((void)synth->type_text("\xff\xfe invalid utf-8"), std::runtime_error);
    (void)second->is_empty();
  }
  auto lines = read_lines(path);
  // One line from the first desktop and five from the second. keys.drop comes last because synth
  // lives until the block ends, after the is_empty call.
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> ops;
  for (const auto& l : lines) ops.push_back(nlohmann::json::parse(l).at("op"));
  EXPECT_THAT(ops, ElementsAre("clipboard.write_text", "clipboard.read_text", "keys.create", "keys.type_text",
                               "clipboard.is_empty", "keys.drop"));
  EXPECT_EQ(nlohmann::json::parse(lines[3]).at("text"), "\xef\xbf\xbd\xef\xbf\xbd invalid utf-8");
  EXPECT_EQ(nlohmann::json::parse(lines[3]).at("error"), "injected failure");
  // The second desktop starts with an empty clipboard of its own: "one" went into the log, not
  // into a shared clipboard.
  EXPECT_EQ(nlohmann::json::parse(lines[4]).at("result"), true);
}

TEST(VirtualDesktopLogPath, EnvironmentOverridesTheRuntimeFolder) {
  ::unsetenv("NUVEK_VIRTUAL_DESKTOP_LOG");
  EXPECT_EQ(platform::virtual_desktop_log_path("/run/nuvek"),
            std::filesystem::path("/run/nuvek/virtual-desktop.jsonl"));
  ::setenv("NUVEK_VIRTUAL_DESKTOP_LOG", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ(platform::virtual_desktop_log_path("/run/nuvek"),
            std::filesystem::path("/run/nuvek/virtual-desktop.jsonl"));
  ::setenv("NUVEK_VIRTUAL_DESKTOP_LOG", "/tmp/elsewhere.jsonl", 1);
  // The variable gives the whole file path, and the runtime folder plays no part in it.
  EXPECT_EQ(platform::virtual_desktop_log_path("/run/nuvek"), std::filesystem::path("/tmp/elsewhere.jsonl"));
  ::unsetenv("NUVEK_VIRTUAL_DESKTOP_LOG");
}

TEST(VirtualDesktopFaults, SkipAndCountSelectWhichCallsFail) {
  auto desk = VirtualDesktop::make();
  // Call 0 is skipped, calls 1 and 2 fail, and call 3 passes because the fault is used up, so the
  // clipboard ends with "3".
  desk->inject({.op = DesktopOp::WriteText, .error = "busy", .skip = 1, .times = 2});
  std::vector<bool> ok;
  for (int i = 0; i < 4; ++i) ok.push_back(desk->write_text(std::to_string(i)).has_value());
  EXPECT_THAT(ok, ElementsAre(true, false, false, true));
  EXPECT_EQ(desk->read_text().value(), "3");

  // With -1 the fault does not run out after one hit: both Shift presses fail. Control does not
  // match the key, and a failed press leaves nothing held.
  desk->inject({.op = DesktopOp::Press, .key = Key::Shift, .times = -1});
  auto synth = desk->create().value();
  EXPECT_TRUE(synth->press(Key::Control));
  EXPECT_FALSE(synth->press(Key::Shift));
  EXPECT_FALSE(synth->press(Key::Shift));
  EXPECT_THAT(desk->held_keys(), ElementsAre(Key::Control));
}

}  // namespace
}  // namespace nuvek::paste::testing
