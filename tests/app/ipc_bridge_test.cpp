// nuvek-ipc driven as a process through a pipe, as a reviewer or an end-to-end test drives it.
#include "http_test_server.hpp"
#include "platform/shell.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using test::Process;
using test::TempDir;

// Keeps the run's configuration, data and runtime folders inside the test's own directory, which
// matters most for the tests that start the program without `--data-dir`. The log level is `debug`
// so that the searches for a secret in standard error cover the detailed lines as well.
std::map<std::string, std::optional<std::string>> ipc_bridge_env(const TempDir& dir) {
  return {{"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
          {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
          {"XDG_RUNTIME_DIR", (dir.path() / "xdg-run").string()},
          {"NUVEK_LOG", "debug"},
          {"NO_COLOR", "1"}};
}

// The replies on standard output, parsed (events, such as the start-up's "workflows_changed", left out); a line
// that is not JSON fails the test.
std::vector<Json> json_lines(const Process& p) {
  std::vector<Json> out;
  for (const auto& line : p.stdout_lines()) {
    // The third argument turns exceptions off: a bad line gives a discarded value, which the next
    // check reports along with its text. Such a value is no object, so it still lands in `out` and
    // counts in the callers' size checks.
    auto j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    if (j.is_object() && j.contains("event")) continue;
    out.push_back(j);
  }
  return out;
}

TEST(IpcBridge, AnswersGreetAndExitsWhenInputEnds) {
  TempDir dir;
  Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, ipc_bridge_env(dir), true);
  p.write_stdin(R"({"id":1,"cmd":"greet","args":{"name":"x"}})"
                "\n");
  // The end of input is what makes the program leave, so this has to come before the wait. The
  // request written just before must still be answered.
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(test::kProcessWait), 0) << p.all_stdout();
  auto replies = json_lines(p);
  ASSERT_EQ(replies.size(), 1u) << p.all_stdout();
  // Comparing the dumped text also fixes the order of the members, `id` before `ok`.
  EXPECT_EQ(replies[0].dump(), R"({"id":1,"ok":{"message":"Hello, x, from Nuvek (native core)!"}})");
  // The log went to standard error.
  bool ready = false;
  for (const auto& l : p.stderr_lines()) ready |= l.find("Nuvek ready") != std::string::npos;
  EXPECT_TRUE(ready);
}

// Eight lines go in and seven replies come out: the blank line gets none. The line that is not
// JSON is answered under a null id, and the request with id 5 ends in CRLF and is read like the
// others.
TEST(IpcBridge, AnswersEveryLineOnceAndGoesOnAfterBadOnes) {
  TempDir dir;
  Process p(NUVEK_IPC_BIN, {}, ipc_bridge_env(dir), true);
  // Travels as the `apiKey` of request 5, which names an unknown command, so the log is searched
  // after a refusal that had the key in its arguments.
  std::string secret = "hunter2-secret";
  p.write_stdin(R"({"id":1,"cmd":"greet","args":{}})"
                "\n"
                "this is not json\n"
                R"({"id":"two","cmd":"Greet","args":{"name":"x"}})"
                "\n"
                R"({"id":3,"cmd":"custom_endpoints_rename","args":{}})"
                "\n"
                R"({"id":4})"
                "\n"
                "\n"
                R"({"id":5,"cmd":"custom_endpoints_rename","args":{"url":"https://a.example","apiKey":")" +
                secret + "\"}}\r\n" +
                R"({"id":6,"cmd":"greet","args":{"name":"é"}})"
                "\n");
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(test::kProcessWait), 0) << p.all_stdout();
  auto lines = json_lines(p);
  // Counted on the list first, because the map below would merge two replies with the same id.
  ASSERT_EQ(lines.size(), 7u) << p.all_stdout();
  std::map<std::string, Json> by_id;
  for (const auto& l : lines) by_id[l["id"].dump()] = l;
  EXPECT_EQ(by_id["1"]["error"], "invalid args `name` for command `greet`: command greet missing required key name");
  ASSERT_TRUE(by_id.count("null"));
  // The keys are dumped ids, so a string id keeps its quotes. `Greet` is refused although `greet`
  // exists: command names are case-sensitive.
  EXPECT_TRUE(by_id["\"two\""]["error"] == "Command Greet not found");
  EXPECT_EQ(by_id["3"]["error"], "Command custom_endpoints_rename not found");
  EXPECT_TRUE(by_id["4"]["error"].is_string());
  EXPECT_EQ(by_id["5"]["error"], "Command custom_endpoints_rename not found");
  EXPECT_EQ(by_id["6"]["ok"]["message"], "Hello, é, from Nuvek (native core)!");
  // Request bodies never reach the log.
  for (const auto& l : p.stderr_lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

// The replies by id and the events by name of one finished run.
struct BridgeRun {
  // Keyed by the dumped id, so number 1 is found under "1"; a later reply with the same id
  // replaces the earlier one. Events stay in printed order with repeats, so they can be counted.
  std::map<std::string, Json> replies;
  std::vector<std::string> events;
};
BridgeRun bridge_run(const Process& p) {
  BridgeRun run;
  for (const auto& line : p.stdout_lines()) {
    // Unlike `json_lines`, a line that does not parse is passed over here without failing the
    // test.
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("event"))
      run.events.push_back(j["event"].get<std::string>());
    else if (j.is_object())
      run.replies[j["id"].dump()] = j;
  }
  return run;
}

// The custom-endpoint commands in a real run, against an HTTPS peer whose authority the run trusts only through
// NUVEK_EXTRA_CA_FILE.
TEST(IpcBridge, CustomEndpointsAgainstAnHttpsPeer) {
  TempDir dir;
  auto pki = stt::test_support::make_test_pki();
  const auto ca = dir.path() / "ca.pem";
  // The temporary stream closes at the end of this statement, so the certificate is fully written
  // before the program starts. `pki` is lent to the server by pointer and is declared before it,
  // so it outlives the server.
  std::ofstream(ca) << pki.ca_pem;
  stt::test_support::TestHttpServer server(
      stt::test_support::HttpAnswer{.body = R"({"data":[{"id":"m-1"},{"id":"m-2"}]})"}, &pki);
  const std::string url = server.base_url();
  const std::string secret = "sk-bridge-secret";
  auto env = ipc_bridge_env(dir);
  env["NUVEK_EXTRA_CA_FILE"] = ca.string();
  {
    Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, env, true);
    // One endpoint is named in three ways: saved with `/v1/`, discovered by its bare address and
    // deleted with `/v1`. The save answers with the bare address, and the final empty list shows
    // that the delete found the same entry.
    const Json save = {
        {"id", 1},
        {"cmd", "custom_endpoints_save"},
        {"args", {{"url", url + "/v1/"}, {"modelId", "m-1"}, {"label", "Mine"}, {"apiKey", " " + secret}}}};
    const Json discover = {
        {"id", 3}, {"cmd", "custom_endpoints_discover"}, {"args", {{"url", url}, {"apiKey", secret}}}};
    const Json remove = {{"id", 4}, {"cmd", "custom_endpoints_delete"}, {"args", {{"url", url + "/v1"}}}};
    p.write_stdin(save.dump() + "\n" +
                  R"({"id":2,"cmd":"custom_endpoints_list"})"
                  "\n" +
                  discover.dump() + "\n" + remove.dump() + "\n" +
                  R"({"id":5,"cmd":"custom_endpoints_list"})"
                  "\n");
    p.close_stdin();
    ASSERT_EQ(p.wait_exit(test::kProcessWait), 0) << p.all_stdout();
    auto run = bridge_run(p);
    EXPECT_EQ(run.replies["1"]["ok"], url);
    // Compared as text, so the member order `url`, `model_id`, `label` is part of what is checked.
    // The entry carries no key.
    EXPECT_EQ(run.replies["2"]["ok"].dump(), R"([{"url":")" + url + R"(","model_id":"m-1","label":"Mine"}])");
    EXPECT_EQ(run.replies["3"]["ok"].dump(), R"(["m-1","m-2"])");
    EXPECT_EQ(run.replies["4"]["ok"], nullptr);
    EXPECT_EQ(run.replies["5"]["ok"], Json::array());
    // Of the five commands, the save and the delete are the two that change the list.
    EXPECT_EQ(std::count(run.events.begin(), run.events.end(), "custom_endpoints_changed"), 2);
    for (const auto& l : p.stderr_lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  auto seen = server.requests();
  // Discovery alone reached the peer: saving does not probe the endpoint. The address was given
  // without a path, and `/v1/models` was added to it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + secret);

  // The same peer in a run without the extra authority: its certificate is checked and refused.
  env["NUVEK_EXTRA_CA_FILE"] = std::nullopt;
  // The second run opens the same data directory, after the inner scope has ended the first
  // process.
  Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, env, true);
  p.write_stdin(Json{{"id", 1}, {"cmd", "custom_endpoints_discover"}, {"args", {{"url", url}}}}.dump() + "\n");
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(test::kProcessWait), 0) << p.all_stdout();
  EXPECT_EQ(bridge_run(p).replies["1"]["error"], "Could not list models from endpoint");
  // The count still stands at the first run's one request: the connection failed before any HTTP
  // request arrived.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The arguments as a request gives them, of any kind, reach the command, which decides: one without arguments
// runs, one with a required argument answers its missing key. The test host and the desktop program agree.
TEST(IpcBridge, ArgumentsOfAnyKindReachTheCommand) {
  TempDir dir;
  Process p(NUVEK_IPC_BIN, {"--data-dir", (dir.path() / "d").string()}, ipc_bridge_env(dir), true);
  const std::vector<std::string> kinds = {R"([1,"two"])", "null", R"("text")", "5", "false"};
  std::string input;
  // Each kind takes two ids, an odd one for `engine_state` and the next even one for `theme_set`.
  // The third kind, "text", gets 5 and 6, and after five kinds `id` is 10, the bound of the
  // checking loop.
  int id = 0;
  for (const auto& args : kinds) {
    input += R"({"id":)" + std::to_string(++id) + R"(,"cmd":"engine_state","args":)" + args + "}\n";
    input += R"({"id":)" + std::to_string(++id) + R"(,"cmd":"theme_set","args":)" + args + "}\n";
  }
  p.write_stdin(input);
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(test::kProcessWait), 0) << p.all_stdout();
  auto run = bridge_run(p);
  for (int i = 1; i <= id; i += 2) {
    EXPECT_EQ(run.replies[std::to_string(i)].dump(), R"({"id":)" + std::to_string(i) + R"(,"ok":"idle"})");
    EXPECT_EQ(run.replies[std::to_string(i + 1)]["error"],
              "invalid args `value` for command `theme_set`: command theme_set missing required key value");
  }
}

TEST(IpcBridge, ExitsAtOnceOnEmptyInput) {
  TempDir dir;
  Process p(NUVEK_IPC_BIN, {"--data-dir", dir.path().string()}, ipc_bridge_env(dir), true);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
  // `json_lines` leaves events out, so start-up events may be printed here; a reply may not.
  EXPECT_TRUE(json_lines(p).empty()) << p.all_stdout();
}

TEST(IpcBridge, RefusesUnknownArguments) {
  TempDir dir;
  Process p(NUVEK_IPC_BIN, {"--bogus"}, ipc_bridge_env(dir), true);
  // The input is still open at this point, so the exit has to come from the argument itself and
  // not from the end of input.
  EXPECT_EQ(p.wait_exit(test::kProcessWait), 2);
}

}  // namespace
}  // namespace nuvek::app
