// The start-up knobs of the command bridges, driven through nuvek-ipc (and nuvek, which must ignore the ones that
// replace a trust anchor or an action on the machine).
#include "app/bridge.hpp"
#include "command_reply.hpp"
#include "http_test_server.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace nuvek::app {
namespace {

using platform::Json;
using stt::test_support::HttpAnswer;
using stt::test_support::TestHttpServer;
using test::Process;
using test::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// A readable update key: the base64 of 32 bytes.
const std::string kKnobsPubkey = std::string(43, 'A') + "=";

// Later layers replace earlier ones: first folders of the test's own, then all ten knobs with no
// value, then the case's `extra`. With `{{"NUVEK_UPDATE_PUBKEY", "not a key"}}` that one knob
// holds text and the other nine stay `nullopt`.
Env knobs_env(const TempDir& dir, const Env& extra = {}) {
  Env env = {{"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
             {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
             {"XDG_RUNTIME_DIR", (dir.path() / "xdg-run").string()},
             {"NUVEK_LOG", "info"},
             {"NO_COLOR", "1"}};
  for (const char* k : {"NUVEK_OPENAI_BASE_URL", "NUVEK_ANTHROPIC_BASE_URL", "NUVEK_DEEPGRAM_BASE_URL",
                        "NUVEK_ELEVENLABS_BASE_URL", "NUVEK_CAPTURE_DEVICES", "NUVEK_UPDATE_FEED",
                        "NUVEK_UPDATE_PUBKEY", "NUVEK_MODEL_PROFILES", "NUVEK_RECORD_OPENER", "NUVEK_VIRTUAL_MIC"})
    env[k] = std::nullopt;
  // This has to come after the loop above, which would otherwise wipe the values the case sets.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned. That lets a call stand directly in an environment table, as the value of a knob
// that takes a file.
std::string knobs_write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// A file that does not exist reads as the empty string, so the sign-in check can poll for the
// opener's file before anything has created it.
std::string knobs_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One model with one file, well formed enough to pass the table's checks: the sum has 64 hex
// digits and the size is positive. The test lists the model and sends no command to fetch it.
std::string knobs_profiles() {
  return R"([{"id":"tiny-model","files":[{"name":"encoder.onnx","url":"http://127.0.0.1:9/encoder.onnx",)"
         R"("sha256":")" +
         std::string(64, 'a') + R"(","size":12}]}])";
}

// One bridge runs with six knobs set, and each request brings out the effect of one or two of
// them: in a reply, in a request that reached a local server, or in the opener's file.
TEST(BridgeKnobs, EachReachesItsSeam) {
  TempDir dir;
  TestHttpServer feed(HttpAnswer{.status = 204, .body = ""});
  TestHttpServer openai(HttpAnswer{.status = 200, .body = R"({"text":""})"});
  const auto opened = dir.path() / "opened.txt";
  Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()},
            knobs_env(dir, {{"NUVEK_CAPTURE_DEVICES",
                             R"([{"name":"Desk mic","is_default":false},{"name":"Гарнітура","is_default":true}])"},
                            {"NUVEK_MODEL_PROFILES", knobs_write(dir.path() / "profiles.json", knobs_profiles())},
                            {"NUVEK_UPDATE_FEED", feed.base_url() + "/feed?v={{current_version}}"},
                            {"NUVEK_UPDATE_PUBKEY", kKnobsPubkey},
                            {"NUVEK_OPENAI_BASE_URL", openai.base_url() + "/"},
                            {"NUVEK_RECORD_OPENER", opened.string()}}),
            true);
  // All five lines go out together, and replies are picked by `id`, so the checks below do not
  // depend on the order in which the commands finish.
  p.write_stdin(R"({"id":1,"cmd":"audio_list_devices"})"
                "\n"
                R"({"id":2,"cmd":"speech_models"})"
                "\n"
                R"({"id":3,"cmd":"updater_check"})"
                "\n"
                R"({"id":4,"cmd":"byok_test","args":{"provider":"OpenAI","candidate":"sk-knob"}})"
                "\n"
                R"({"id":5,"cmd":"auth_sign_in_google"})"
                "\n");

  auto devices = test::reply_to(p, 1);
  ASSERT_TRUE(devices) << p.all_stdout();
  // Comparing the dumped text also pins the order of the members, `name` before `is_default`,
  // which a comparison by key would not show.
  EXPECT_EQ((*devices)["ok"].dump(),
            R"([{"name":"Desk mic","is_default":false},{"name":"Гарнітура","is_default":true}])");
  auto models = test::reply_to(p, 2);
  ASSERT_TRUE(models) << p.all_stdout();
  ASSERT_EQ((*models)["ok"].size(), 1u) << models->dump();
  EXPECT_EQ((*models)["ok"][0]["id"], "tiny-model");
  ASSERT_TRUE(test::reply_to(p, 3)) << p.all_stdout();
  ASSERT_TRUE(feed.wait_requests(1));
  // The configured address ends in `?v={{current_version}}`; the path is compared without that
  // query.
  EXPECT_EQ(feed.requests()[0].path, "/feed");
  EXPECT_TRUE(p.wait_for_text(R"("phase":"upToDate")", test::kProcessWait)) << p.all_stdout();
  ASSERT_TRUE(test::reply_to(p, 4)) << p.all_stdout();
  ASSERT_TRUE(openai.wait_requests(1));
  // The knob's value ended in a slash. Plain joining would have asked for
  // `//v1/audio/transcriptions`, so this also checks that the slash is dropped.
  EXPECT_EQ(openai.requests()[0].path, "/v1/audio/transcriptions");
  // The sign-in hands its address to the recording opener and then waits for the browser, which never comes.
  EXPECT_TRUE(test::eventually([&] { return knobs_read(opened).find("\n") != std::string::npos; }, test::kProcessWait));
  EXPECT_NE(knobs_read(opened).find("google"), std::string::npos) << knobs_read(opened);
  // The sign-in would wait for its browser until its limit; this run has shown what it had to.
  p.signal(SIGKILL);
  // This waits for the killed process to go; its status says nothing here, so it is not checked.
  p.wait_exit(test::kProcessWait);
}

// A single variable and the value that must be refused. For the knobs that name a file, `value` is
// the path and not the content.
struct BadKnob {
  std::string variable;
  std::string value;
};

// Each case starts a bridge with a single knob set, so a failed start can only come from that
// knob. A non-zero status is not enough: standard error must also name the variable.
TEST(BridgeKnobs, BadValueStopsStartUpNamingTheVariable) {
  TempDir dir;
  // Apart from its `id` the entry is well formed, so the climbing path is the only reason to
  // refuse it.
  const std::string traversal =
      knobs_write(dir.path() / "traversal.json", R"([{"id":"../../evil","files":[{"name":"a","url":"u","sha256":")" +
                                                     std::string(64, 'a') + R"(","size":1}]}])");
  // The addresses cover plain http to another machine, a foreign scheme, a host hidden behind `@`
  // (what precedes it is user information, so the real host is `evil.example`) and a missing
  // scheme. The device lists are an object where an array belongs, and an entry without
  // `is_default`.
  const std::vector<BadKnob> cases = {
      {"NUVEK_OPENAI_BASE_URL", "http://api.example.com"},
      {"NUVEK_ANTHROPIC_BASE_URL", "ftp://127.0.0.1"},
      {"NUVEK_DEEPGRAM_BASE_URL", "http://127.0.0.1:80@evil.example"},
      {"NUVEK_ELEVENLABS_BASE_URL", "127.0.0.1"},
      {"NUVEK_CAPTURE_DEVICES", R"({"name":"x","is_default":true})"},
      {"NUVEK_CAPTURE_DEVICES", R"([{"name":"x"}])"},
      {"NUVEK_UPDATE_FEED", "http://updates.example/feed"},
      {"NUVEK_UPDATE_PUBKEY", "not a key"},
      {"NUVEK_MODEL_PROFILES", (dir.path() / "absent.json").string()},
      {"NUVEK_MODEL_PROFILES", traversal},
      {"NUVEK_RECORD_OPENER", (dir.path() / "no-such-folder" / "opened.txt").string()},
  };
  for (const auto& c : cases) {
    TempDir run;
    Process p(NUVEK_IPC_BIN, {"--data-dir", (run.path() / "d").string()}, knobs_env(run, {{c.variable, c.value}}),
              true);
    auto code = p.wait_exit(test::kProcessWait);
    // A bridge that accepted the value would keep running; the assertion stops the test before the
    // empty result is dereferenced.
    ASSERT_TRUE(code) << c.variable;
    EXPECT_NE(*code, 0) << c.variable << "=" << c.value;
    std::string err;
    for (const auto& l : p.stderr_lines()) err += l + "\n";
    EXPECT_NE(err.find(c.variable + ": "), std::string::npos) << c.variable << "=" << c.value << "\n" << err;
  }
}

// The four values given first are ones that stop nuvek-ipc in the test above. Here the program
// must still get ready and end with 0 on SIGTERM.
TEST(BridgeKnobs, TheDesktopProgramIgnoresTheBridgeOnlyOnes) {
  TempDir dir;
  Process p(NUVEK_BIN, {},
            knobs_env(dir, {{"NUVEK_UPDATE_FEED", "http://updates.example/feed"},
                            {"NUVEK_UPDATE_PUBKEY", "not a key"},
                            {"NUVEK_MODEL_PROFILES", (dir.path() / "absent.json").string()},
                            {"NUVEK_RECORD_OPENER", (dir.path() / "no-such-folder" / "opened.txt").string()}}));
  ASSERT_TRUE(p.wait_for_text("Nuvek ready", test::kProcessWait)) << p.all_stdout();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
  // The shared ones it reads like the bridges.
  TempDir other;
  // The value is valid JSON and an array, but its element is a number instead of a device.
  Process q(NUVEK_BIN, {}, knobs_env(other, {{"NUVEK_CAPTURE_DEVICES", "[1]"}}));
  EXPECT_EQ(q.wait_exit(test::kProcessWait), 101);
  // Either output stream may carry the message, so both are searched.
  bool named = false;
  for (const auto& l : q.stderr_lines()) named |= l.find("NUVEK_CAPTURE_DEVICES: ") != std::string::npos;
  for (const auto& l : q.stdout_lines()) named |= l.find("NUVEK_CAPTURE_DEVICES: ") != std::string::npos;
  EXPECT_TRUE(named);
}

// `with` builds a table of one model whose first file has size 3. `extra` is pasted right after
// that file, so it must start with a comma to add another.
TEST(BridgeKnobs, ProfileTableRefusesWhatCouldLeaveTheModelsFolder) {
  const std::string sha = std::string(64, 'a');
  auto with = [&](const std::string& id, const std::string& name, const std::string& extra = "") {
    return R"([{"id":")" + id + R"(","files":[{"name":")" + name + R"(","url":"u","sha256":")" + sha +
           R"(","size":3})" + extra + "]}]";
  };
  auto good = parse_profile_table(with("m", "a.onnx", R"(,{"name":"b","url":"u","sha256":")" + sha + R"(","size":4})"));
  ASSERT_TRUE(good) << good.error();
  // The total is the sum over the files: 3 from `with` and 4 from the added one.
  EXPECT_EQ(good->profiles[0].total_bytes, 7u);
  // Beyond the bad names, the table refuses a file listed twice, a malformed sum, a negative size,
  // a model without files and text of the wrong shape. The huge size is 2^64 - 2: added to the
  // first file's 3 it would wrap round to 1 in 64 bits, so the total must be guarded as well as
  // each size.
  for (const auto& bad :
       {with("..", "a"), with("a/b", "a"), with("m", "../a"), with("m", "a/b"), with("m", ""), with("", "a"),
        with("m", "a\\b"), with("m", "a", R"(,{"name":"a","url":"u","sha256":")" + sha + R"(","size":1})"),
        std::string(R"([{"id":"m","files":[{"name":"a","url":"u","sha256":"AB","size":1}]}])"),
        std::string(R"([{"id":"m","files":[{"name":"a","url":"u","sha256":")") + sha + R"(","size":-1}]}])",
        with("m", "a", R"(,{"name":"b","url":"u","sha256":")" + sha + R"(","size":18446744073709551614})"),
        std::string(R"([{"id":"m","files":[]}])"), std::string("{}"), std::string("[")})
    EXPECT_FALSE(parse_profile_table(bad)) << bad;
}

}  // namespace
}  // namespace nuvek::app
