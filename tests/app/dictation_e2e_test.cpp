// A whole dictation as a signed-in user makes it: the session restored from the system's credential store, a
// spoken recording as the microphone, the maker's cloud recogniser played by a local TLS WebSocket server, and
// the text pasted into the virtual desktop.
#include "command_reply.hpp"
#include "keyring_session.hpp"
#include "platform/shell.hpp"
#include "support/eventually.hpp"
#include "support/desktop_clipboard_manager.hpp"
#include "support/syncing_clipboard_manager.hpp"
#include "support/process.hpp"
#include "support/hotkey_socket.hpp"
#include "support/microphone_levels.hpp"
#include "support/window_manager.hpp"
#include "support/x11_test_client.hpp"
#include "support/xvfb.hpp"
#include "ws_test_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

namespace nuvek::app {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using stt::test_support::ServerOptions;
using stt::test_support::Step;
using stt::test_support::TestWsServer;

constexpr const char* kToken = "e2e-session-token-7c1d";

std::string quoted(const std::string& s) { return test::keyring_quoted(s); }

// The maker's service played by a scripted TLS WebSocket server, a spoken recording as the microphone, and a
// private session bus whose keyring holds a signed-in session, planted the way a sign-in stores it.
class DictationEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::keyring_session_available())
      GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and secret-tool";
    pki_ = stt::test_support::make_test_pki();
    ca_ = dir_.path() / "ca.pem";
    std::ofstream(ca_) << pki_.ca_pem;
    serve(R"({"type":"result","text":"Hello from the cloud recogniser."})");
    auto speech = dir_.path() / "speech.wav";
    mic_ = dir_.path() / "mic.wav";
    ASSERT_EQ(std::system(("espeak-ng -w " + speech.string() + " 'hello from the cloud recogniser' && sox " +
                           speech.string() + " -r 48000 -c 2 " + mic_.string())
                              .c_str()),
              0);
    keyring_.emplace(dir_.path());
  }

  // The recogniser accepts the session, takes the upload and answers with `reply`.
  void serve(const std::string& reply) {
    server_ = std::make_unique<TestWsServer>(
        ServerOptions{pki_,
                      {Step::read(), Step::text(R"({"type":"auth_ok","streaming_upload_enabled":true})"), Step::read(),
                       Step::read(), Step::text(reply)}});
  }

  std::filesystem::path run_dir() const { return keyring_->run_dir(); }
  std::filesystem::path desktop_log() const { return dir_.path() / "desktop.jsonl"; }

  // The recorder has opened the capture stream: it logs the stream's format in the audio log when it starts.
  bool capture_started() const { return capture_starts() > 0; }
  size_t capture_starts() const {
    std::ifstream log(dir_.path() / "data" / "nuvek" / "audio_debug.log");
    std::string line;
    size_t starts = 0;
    while (std::getline(log, line))
      if (line.find(" [audio] start ") != std::string::npos) ++starts;
    return starts;
  }

  // Starts `program` (with `args`) inside the private session once the session is planted.
  std::unique_ptr<test::Process> start(const std::string& program, const std::string& args,
                                       const std::string& expires = "2099-01-01T00:00:00Z") {
    auto [launcher, launcher_args] = keyring_->launcher(kToken, expires, quoted(program) + " " + args, planted_email_);
    auto env = extra_env_;
    env.merge(std::map<std::string, std::optional<std::string>>{
        {"NUVEK_API_BASE_URL", "https://127.0.0.1:" + std::to_string(server_->port())},
        {"NUVEK_EXTRA_CA_FILE", ca_.string()},
        {"NUVEK_VIRTUAL_MIC", mic_.string()},
        {"NUVEK_VIRTUAL_DESKTOP_LOG", desktop_log().string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"NUVEK_LOG", "info"},
        {"NO_COLOR", "1"}});
    return std::make_unique<test::Process>(launcher, launcher_args, env, true);
  }

  // Through the engine commands: waits until nuvek-ipc is ready, records until the microphone has played its
  // whole recording and stops; the line of the outcome event, or nothing when none came.
  static std::optional<std::string> dictate(test::Process& p) {
    if (!p.wait_for_text("Nuvek ready", test::kProcessWait, true)) return std::nullopt;
    const size_t started = p.stdout_lines().size();
    p.write_stdin(R"({"id":1,"cmd":"engine_start"})"
                  "\n");
    if (!p.wait_for_text(R"("state":"recording")", test::kProcessWait)) return std::nullopt;
    if (!test::wait_microphone_played_through(p, started, test::kProcessWait)) {
      ADD_FAILURE() << "the microphone's levels never showed the whole recording heard\n" << p.all_stdout();
      return std::nullopt;
    }
    p.write_stdin(R"({"id":2,"cmd":"engine_stop"})"
                  "\n");
    return p.wait_for_text("dictation-outcome-event", test::kProcessWait);
  }

  // The one outcome line of the run ends with `outcome`, and no line of the log holds the session token.
  static void expect_outcome_logged(const test::Process& p, const std::string& outcome) {
    std::vector<std::string> outcomes;
    for (const auto& line : p.stderr_lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      if (line.find("dictation_outcome") != std::string::npos) outcomes.push_back(line);
    }
    ASSERT_EQ(outcomes.size(), 1u) << testing::PrintToString(p.stderr_lines());
    EXPECT_TRUE(outcomes[0].ends_with(" INFO nuvek::dictation: " + outcome)) << outcomes[0];
  }

  // The recogniser was reached with the restored session's token and got the recording as a WAV file, and the
  // text reached the focused application through the clipboard.
  void expect_recognised_and_pasted() {
    auto rec = server_->wait_session();
    ASSERT_GE(rec.messages.size(), 3u);
    EXPECT_NE(rec.messages[0].data.find(kToken), std::string::npos);
    EXPECT_TRUE(rec.messages[2].binary);
    EXPECT_EQ(rec.messages[2].data.substr(0, 4), "RIFF");

    EXPECT_NE(pasted_text().find("Hello from the cloud recogniser."), std::string::npos)
        << "no clipboard write with the recognised text in " << desktop_log();
  }

  // One dictation by the default hotkey pressed on the X server: a double tap of the right Control key starts
  // the recording, another one stops it after 2.5 s of the recording.
  void dictate_on_x(test::X11Probe& keys, test::Process& p) {
    constexpr unsigned kRightControl = 97;
    auto double_tap = [&] {
      for (int i = 0; i < 2; ++i) {
        keys.fake_key(kRightControl, true, i == 0 ? 0 : 60);
        keys.fake_key(kRightControl, false);
      }
    };
    // The hook is installed on its own thread after the ready line: tap until the recording starts.
    const size_t before = capture_starts();
    ASSERT_TRUE(test::eventually(
        [&] {
          if (capture_starts() > before) return true;
          double_tap();
          return test::eventually([&] { return capture_starts() > before; }, 30s);
        },
        test::kProcessWait))
        << p.all_output();
    std::this_thread::sleep_for(2500ms);
    double_tap();
  }

  // The desktop program on `display` (a window manager runs there): the clipboard holds `copied` from another
  // client, a dictation arrives at the prompt of an xterm (which takes Ctrl+V as a control character), and the
  // clipboard holds `copied` again. Then the program is asked to quit and ends with 0; `after_quit` looks at the
  // clipboard, the program's output and how long the quit took.
  using AfterQuit = std::function<void(const std::function<std::string()>& clipboard_text, test::Process& p,
                                       std::chrono::steady_clock::duration quit_took)>;
  // With `dictations` above one, each one follows the last one's restore; `primary_text` (when set) reads PRIMARY,
  // which must not hold the dictated text once a restore is done.
  void xterm_dictation(const std::string& display, const std::string& copied, const AfterQuit& after_quit,
                       int dictations = 1, const std::function<std::string()>& primary_text = nullptr) {
    test::X11Probe keys(display);
    const std::map<std::string, std::optional<std::string>> x_env{{"DISPLAY", display}, {"LC_ALL", "C.UTF-8"}};
    std::ofstream(dir_.path() / "before.txt") << copied;
    test::Process owner("/usr/bin/xclip",
                        {"-selection", "clipboard", "-quiet", "-i", (dir_.path() / "before.txt").string()}, x_env);
    auto clipboard_text = [&] {
      test::Process out("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, x_env);
      out.wait_exit(test::kProcessWait);
      // The text as xclip printed it, without the line end the line reader adds.
      auto text = out.all_stdout();
      if (text.ends_with('\n')) text.pop_back();
      return text;
    };
    ASSERT_TRUE(test::eventually([&] { return clipboard_text() == copied; }, test::kProcessWait));

    extra_env_["DISPLAY"] = display;
    extra_env_["NUVEK_HEADLESS"] = std::nullopt;
    extra_env_["NO_AT_BRIDGE"] = "1";
    auto p = start(NUVEK_BIN, "");
    ASSERT_TRUE(p->wait_for_text("window main: page loaded", test::kProcessWait)) << p->all_output();
    // The terminal's input as it comes: a ^V would show as itself.
    const auto received = dir_.path() / "received.txt";
    test::Process xterm("/usr/bin/xterm",
                        {"-e", "/bin/sh", "-c", "stty raw -echo; exec cat > '" + received.string() + "'"}, x_env);
    ASSERT_TRUE(test::eventually([&] { return keys.focused_class() == "XTerm"; }, test::kProcessWait))
        << "the focus is on \"" << keys.focused_class() << "\"";

    auto read_received = [&] {
      std::ifstream in(received, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string dictated = "Hello from the cloud recogniser.";
    // Each dictation's text, with what the output step adds after it.
    auto dictated_count = [&] {
      const auto all = read_received();
      int n = 0;
      for (size_t at = all.find(dictated); at != std::string::npos; at = all.find(dictated, at + 1)) ++n;
      return n;
    };
    for (int i = 0; i < dictations; ++i) {
      ASSERT_NO_FATAL_FAILURE(dictate_on_x(keys, *p));
      EXPECT_TRUE(test::eventually([&] { return dictated_count() == i + 1; }, test::kProcessWait))
          << "xterm received \"" << read_received() << "\" in dictation " << i + 1 << "\n"
          << p->all_output();
      // The paste wrote the clipboard before its keys: from here on it holds what was copied only after the restore.
      EXPECT_TRUE(test::eventually([&] { return clipboard_text() == copied; }, test::kProcessWait))
          << "the clipboard holds \"" << clipboard_text() << "\" after dictation " << i + 1;
      if (primary_text) {
        // A watching manager's quarter second, four times over: it undoes nothing of the restore. (No wait can show
        // a change that never comes; a slower manager only makes this pass without proving more.)
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(clipboard_text(), copied) << "after dictation " << i + 1;
        EXPECT_EQ(primary_text().find(dictated), std::string::npos)
            << "PRIMARY holds \"" << primary_text() << "\" after dictation " << i + 1;
      }
    }
    EXPECT_EQ(read_received().find('\x16'), std::string::npos) << "xterm received a ^V";

    pid_t app = child_named(p->pid(), "nuvek");
    ASSERT_NE(app, 0) << "the session bus runs no nuvek";
    const auto quit_started = std::chrono::steady_clock::now();
    ::kill(app, SIGTERM);
    EXPECT_EQ(p->wait_exit(test::kProcessWait), 0) << p->all_output();
    if (after_quit) after_quit(clipboard_text, *p, std::chrono::steady_clock::now() - quit_started);
  }

  // The session bus's child that runs `name`, found through the bus's children; 0 when there is none.
  static pid_t child_named(pid_t parent, const std::string& name) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t child; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string n;
      if (comm >> n && n == name) return child;
    }
    return 0;
  }

  // Sends one command and gives what it answered ("ok"), or the whole reply when it failed.
  static Json command(test::Process& p, int id, const std::string& cmd, const Json& args = Json::object()) {
    p.write_stdin(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    auto reply = test::reply_to(p, id);
    EXPECT_TRUE(reply && reply->contains("ok")) << cmd << ": " << (reply ? reply->dump() : p.all_stdout());
    return reply && reply->contains("ok") ? (*reply)["ok"] : Json();
  }

  // The account's dictionary entry, a dictation whose words it mends, and the history that lists it: the words
  // are the account's own.
  void expect_the_accounts_words(test::Process& p) {
    EXPECT_EQ(command(p, 20, "auth_current")["user"]["email"], "ada@example.com");
    command(p, 21, "dictionary_add", {{"text", "kubernets"}, {"replacement", "Kubernetes"}});
    command(p, 22, "snippets_add", {{"name", "my address"}, {"content", "Street 2"}, {"localOnly", true}});
    auto outcome = dictate(p);
    ASSERT_TRUE(outcome) << p.all_stdout();
    EXPECT_EQ(Json::parse(*outcome)["payload"]["kind"], "delivered") << *outcome;
    auto mended = [&] { return pasted_text().find("Deploy it on Kubernetes today.") != std::string::npos; };
    ASSERT_TRUE(test::eventually(mended, test::kProcessWait)) << "the pasted text: " << pasted_text();
    auto history = command(p, 23, "transcriptions_list", {{"limit", 10}});
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["formatted_text"], "Deploy it on Kubernetes today.");
    EXPECT_EQ(command(p, 24, "dictionary_list").size(), 1u);
    EXPECT_EQ(command(p, 25, "snippets_list").size(), 1u);
    EXPECT_EQ(command(p, 26, "transcriptions_delete_older_than_days", {{"days", 0}}), 1) << "its own to delete";
    p.close_stdin();
    EXPECT_EQ(p.wait_exit(test::kProcessWait), 0);
  }

  // The texts written to the clipboard of the virtual desktop, one after another.
  std::string pasted_text() const {
    std::ifstream log(desktop_log());
    std::string line, all;
    while (std::getline(log, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("op", "") == "clipboard.write_text") all += j.value("text", "") + "\n";
    }
    return all;
  }

  std::map<std::string, std::optional<std::string>> extra_env_;
  std::optional<std::string> planted_email_;
  test::TempDir dir_;
  std::optional<test::KeyringSession> keyring_;
  std::filesystem::path ca_, mic_;
  stt::test_support::TestPki pki_;
  std::unique_ptr<TestWsServer> server_;
};

TEST_F(DictationEndToEnd, EngineCommandsDictateThroughTheCloudIntoTheFocusedApplication) {
  auto p = start(NUVEK_IPC_BIN, "--data-dir " + quoted((dir_.path() / "d").string()));
  auto outcome = dictate(*p);
  ASSERT_TRUE(outcome) << p->all_stdout();
  EXPECT_EQ(Json::parse(*outcome)["payload"], Json::parse(R"({"kind":"delivered","stage":null,"message":null})"));
  ASSERT_TRUE(p->wait_for_text(R"("state":"idle")", test::kProcessWait)) << p->all_stdout();
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(test::kProcessWait), 0);
  expect_outcome_logged(*p, "dictation_outcome kind=delivered");
  expect_recognised_and_pasted();
}

// A recogniser that answers with an error message of 100,000 characters: the outcome event (whose message the
// overlay shows) and the log line quote it up to the bound of a peer's text, and the engine goes idle.
TEST_F(DictationEndToEnd, AHugeServerErrorIsShownAndLoggedUpToTheBound) {
  serve(Json{{"type", "error"}, {"message", std::string(100'000, 'x')}}.dump());
  auto p = start(NUVEK_IPC_BIN, "--data-dir " + quoted((dir_.path() / "d").string()));
  auto outcome = dictate(*p);
  ASSERT_TRUE(outcome) << p->all_stdout().substr(0, 4096);
  const std::string shown = "stt: server stt: server error: " + std::string(1024, 'x') + " \u2026 [98976 more bytes]";
  EXPECT_EQ(Json::parse(*outcome)["payload"], (Json{{"kind", "error"}, {"stage", "stt"}, {"message", shown}}));
  ASSERT_TRUE(p->wait_for_text(R"("state":"idle")", test::kProcessWait)) << p->all_stdout().substr(0, 4096);
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(test::kProcessWait), 0);
  expect_outcome_logged(*p, "dictation_outcome kind=error stage=stt message=\"" + shown + "\"");
  // No reply, event or log line of the run carries more of the message than the bound.
  for (const auto* lines : {&p->stdout_lines(), &p->stderr_lines()})
    for (const auto& line : *lines) EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
}

// A session saved with the address as a sign-in gave it, before addresses were folded: restored at start, it names
// the folded account, whose dictionary mends the dictation and whose history lists it.
TEST_F(DictationEndToEnd, ARestoredSessionWithCapitalsDictatesIntoTheAccountsOwnHistory) {
  serve(R"({"type":"result","text":"Deploy it on kubernets today."})");
  planted_email_ = "Ada@Example.com";
  auto p = start(NUVEK_IPC_BIN, "--data-dir " + quoted((dir_.path() / "d").string()));
  ASSERT_TRUE(p->wait_for_text("Nuvek ready", test::kProcessWait, true)) << p->all_stdout();
  expect_the_accounts_words(*p);
}

// A browser sign-in whose callback names the address with capitals saves it folded, as the e-mail sign-in does:
// the dictation that follows is the account's.
TEST_F(DictationEndToEnd, ABrowserSignInWithCapitalsDictatesIntoTheAccountsOwnHistory) {
  serve(R"({"type":"result","text":"Deploy it on kubernets today."})");
  const auto opened = dir_.path() / "opened.txt";
  extra_env_["NUVEK_RECORD_OPENER"] = opened.string();
  auto p = start(NUVEK_IPC_BIN, "--data-dir " + quoted((dir_.path() / "d").string()));
  ASSERT_TRUE(p->wait_for_text("Nuvek ready", test::kProcessWait, true)) << p->all_stdout();
  p->write_stdin(R"({"id":10,"cmd":"auth_sign_in_google"})"
                 "\n");
  // The browser the sign-in opened: its start address carries the state, whose second part is the port.
  std::string address;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::ifstream in(opened);
        return static_cast<bool>(std::getline(in, address));
      },
      test::kProcessWait));
  const auto from = address.find("state=") + 6;
  const std::string state = address.substr(from, address.find('&', from) - from);  // its colons as %3A
  ASSERT_EQ(state.substr(36, 3), "%3A") << state;
  httplib::Client browser("127.0.0.1", std::stoi(state.substr(39, 5)));
  auto page = browser.Get("/callback?state=" + state +
                          "&session_token=tok-ada&expires_at=2099-01-01T00:00:00Z"
                          "&email=Ada%40Example.com&provider=google");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  auto signed_in = test::reply_to(*p, 10);
  ASSERT_TRUE(signed_in) << p->all_stdout();
  EXPECT_EQ((*signed_in)["ok"]["user"]["email"], "ada@example.com") << signed_in->dump();
  expect_the_accounts_words(*p);
}

TEST_F(DictationEndToEnd, ASessionThatCannotBeRestoredStartsSignedOutWithOneWarning) {
  auto p = start(NUVEK_IPC_BIN, "--data-dir " + quoted((dir_.path() / "d").string()), "not a time");
  auto outcome = dictate(*p);
  ASSERT_TRUE(outcome) << p->all_stdout();
  EXPECT_EQ(Json::parse(*outcome)["payload"]["message"], "stt: server stt: auth failed: no session token");
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(test::kProcessWait), 0);
  int warnings = 0;
  for (const auto& line : p->stderr_lines())
    if (line.find("session load failed: ") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1) << p->all_stdout();
  expect_outcome_logged(
      *p, R"(dictation_outcome kind=error stage=stt message="stt: server stt: auth failed: no session token")");
}

TEST_F(DictationEndToEnd, DoubleTapOfTheHotkeyDictatesIntoTheFocusedApplication) {
  auto p = start(NUVEK_BIN, "");
  ASSERT_TRUE(p->wait_for_text("Nuvek ready", test::kProcessWait)) << p->all_stdout();
  test::HotkeySocket keys(run_dir() / "nuvek" / "hotkey.sock");
  keys.double_tap("RightControl");
  // The app runs without a front-end here, so the capture stream's start line in the audio log is the sign that
  // the recording has begun; from then on the virtual microphone plays in real time.
  ASSERT_TRUE(test::eventually([&] { return capture_started(); }, test::kProcessWait)) << p->all_stdout();
  std::this_thread::sleep_for(2500ms);
  keys.double_tap("RightControl");
  auto attempt = p->wait_for_text("dictation_attempt", test::kProcessWait);
  ASSERT_TRUE(attempt) << p->all_stdout();
  EXPECT_NE(attempt->find("final_outcome=delivered"), std::string::npos) << *attempt;
  // The session bus runs the app as its child; the app ends on SIGTERM with 0, and the bus with it.
  std::ifstream children("/proc/" + std::to_string(p->pid()) + "/task/" + std::to_string(p->pid()) + "/children");
  pid_t app = 0;
  for (pid_t child; children >> child;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (comm >> name && name == "nuvek") app = child;
  }
  ASSERT_NE(app, 0) << "the session bus runs no nuvek";
  ::kill(app, SIGTERM);
  EXPECT_EQ(p->wait_exit(test::kProcessWait), 0);
  expect_recognised_and_pasted();
}

// The desktop program on X11: the hotkey pressed on the X server while another application has the focus, and
// the recognised text pasted into that application through the CLIPBOARD selection.
TEST_F(DictationEndToEnd, ADoubleTapOnTheX11DesktopPastesIntoTheFocusedClient) {
  if (!test::have_xvfb()) GTEST_SKIP() << "needs Xvfb";
  auto server = test::start_xvfb();
  ASSERT_TRUE(server);
  test::Xvfb& xvfb = *server;
  test::X11TestClient client(xvfb.display());
  ASSERT_TRUE(client.ok());
  test::X11Probe keys(xvfb.display());
  extra_env_["DISPLAY"] = xvfb.display();
  auto p = start(NUVEK_X11_BIN, "");
  ASSERT_TRUE(p->wait_for_text("Nuvek ready", test::kProcessWait)) << p->all_stdout();
  for (const auto& line : p->stdout_lines()) EXPECT_EQ(line.find("need X11"), std::string::npos) << line;
  ASSERT_NO_FATAL_FAILURE(dictate_on_x(keys, *p));
  ASSERT_TRUE(client.wait(
      [](const std::string& t, const std::vector<std::string>&) {
        return t.find("Hello from the cloud recogniser.") != std::string::npos;
      },
      test::kProcessWait))
      << client.text() << "\n"
      << p->all_stdout();
  pid_t app = child_named(p->pid(), "nuvek-x11");
  ASSERT_NE(app, 0) << "the session bus runs no nuvek-x11";
  ::kill(app, SIGTERM);
  EXPECT_EQ(p->wait_exit(test::kProcessWait), 0);
}

// The desktop program itself, its dashboard and tray open, on a desktop with a window manager (and, when asked,
// the desktop's clipboard manager): the dictation arrives at the prompt of an xterm (which takes Ctrl+V as a
// control character), and the clipboard holds what it held before.
TEST_F(DictationEndToEnd, OnTheX11DesktopTheTextArrivesInAnXtermAndTheClipboardComesBack) {
  if (!test::have_xvfb() || !test::have_openbox() || std::system("command -v xterm >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs Xvfb, openbox and xterm";
  auto server = test::start_xvfb();
  ASSERT_TRUE(server);
  const std::string display = server->display();
  test::WindowManager wm(display, dir_.path());
  ASSERT_TRUE(wm.ok()) << wm.output();
  xterm_dictation(display, "copied before", nullptr);
}

// The same under the desktop's own clipboard manager: the text the restore put back is still on the clipboard
// after the program has ended, and the quit did not wait for the hand-over's limit.
TEST_F(DictationEndToEnd, UnderTheDesktopsClipboardManagerTheRestoredTextOutlivesTheQuit) {
  if (!test::have_xvfb() || !test::have_openbox() || std::system("command -v xterm >/dev/null 2>&1") != 0 ||
      !test::have_xfsettingsd())
    GTEST_SKIP() << "needs Xvfb, openbox, xterm and xfsettingsd";
  auto server = test::start_xvfb();
  ASSERT_TRUE(server);
  const std::string display = server->display();
  test::WindowManager wm(display, dir_.path());
  ASSERT_TRUE(wm.ok()) << wm.output();
  test::DesktopClipboardManager manager(display, dir_.path());
  ASSERT_TRUE(manager.ok()) << manager.output();
  const std::chrono::seconds kQuitBound{20};
  xterm_dictation(display, "keep me",
                  [&](const std::function<std::string()>& clipboard_text, test::Process& p,
                      std::chrono::steady_clock::duration quit_took) {
                    EXPECT_EQ(clipboard_text(), "keep me") << p.all_output();
                    EXPECT_LT(quit_took, kQuitBound);
                    EXPECT_EQ(p.all_output().find("did not take the clipboard"), std::string::npos) << p.all_output();
                  });
}

// Under a clipboard manager that keeps PRIMARY and CLIPBOARD in step (and owns CLIPBOARD_MANAGER without answering
// the hand-over): three dictations into xterm, each lending the text to PRIMARY, leave "keep me" on the clipboard
// after each restore and after the quit, and PRIMARY never holds a dictated text after a restore. The quit waits
// for the hand-over's bound at most, and nothing says the manager refused or the text was lost.
TEST_F(DictationEndToEnd, UnderAManagerThatSyncsTheSelectionsThreeDictationsIntoXtermKeepTheClipboard) {
  if (!test::have_xvfb() || !test::have_openbox() || std::system("command -v xterm >/dev/null 2>&1") != 0 ||
      !test::have_syncing_clipboard_manager())
    GTEST_SKIP() << "needs Xvfb, openbox, xterm, xfce4-clipman, xfconf-query and trayer";
  auto server = test::start_xvfb();
  ASSERT_TRUE(server);
  const std::string display = server->display();
  test::WindowManager wm(display, dir_.path());
  ASSERT_TRUE(wm.ok()) << wm.output();
  test::SyncingClipboardManager manager(display, dir_.path());
  ASSERT_TRUE(manager.ok()) << manager.output();
  const std::chrono::seconds kQuitBound{20};
  xterm_dictation(
      display, "keep me",
      [&](const std::function<std::string()>& clipboard_text, test::Process& p,
          std::chrono::steady_clock::duration quit_took) {
        EXPECT_TRUE(test::eventually([&] { return clipboard_text() == "keep me"; }, test::kProcessWait))
            << "the clipboard holds \"" << clipboard_text() << "\"\n"
            << p.all_output();
        EXPECT_LT(quit_took, kQuitBound);
        std::fprintf(stderr, "the quit took %lld ms\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quit_took).count()));
        std::istringstream lines(p.all_output());
        for (std::string line; std::getline(lines, line);) {
          if (line.find("clipboard") == std::string::npos) continue;
          for (const auto* words : {"refused", "did not take", "lost"})
            EXPECT_EQ(line.find(words), std::string::npos) << line;
        }
      },
      3, [&] { return manager.read("primary"); });
}

// Without a reachable X display (a pure Wayland session) the program asked for X11 keeps the stand-ins and says
// once why global paste and the hotkey are missing.
TEST_F(DictationEndToEnd, WithoutAnXDisplayTheStandInsStayWithOneWarning) {
  extra_env_["DISPLAY"] = std::nullopt;
  auto p = start(NUVEK_X11_BIN, "");
  ASSERT_TRUE(p->wait_for_text("Nuvek ready", test::kProcessWait)) << p->all_stdout();
  int warnings = 0;
  for (const auto& line : p->stdout_lines())
    if (line.find("global paste and the hotkey need X11") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1) << p->all_stdout();
  // The key-event socket is the hotkey source, as with the headless shell.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(run_dir() / "nuvek" / "hotkey.sock"); },
                               test::kProcessWait));
  pid_t app = child_named(p->pid(), "nuvek-x11");
  ASSERT_NE(app, 0);
  ::kill(app, SIGTERM);
  EXPECT_EQ(p->wait_exit(test::kProcessWait), 0);
}

}  // namespace
}  // namespace nuvek::app
