/*
 * Runs the hotkey task, the listener thread and the socket key source against a scripted engine,
 * from single queued actions up to key events written to a Unix socket. Actions or key events go
 * in at one end, and the calls that the engine recorded are read at the other. The test thread and
 * the runtime's workers share that engine, so a mutex guards its state and tests wait on a
 * condition variable for the calls. Tests that capture the log end the runtime in an inner scope
 * and install a fresh logger before they search the text.
 */
#include "hotkey/hotkey.hpp"

#include "log/log.hpp"
#include "platform/headless/key_hook_sources.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvek::hotkey {
namespace {

using namespace std::chrono_literals;
using State = EngineControl::State;
namespace asio = runtime::asio;

// An engine that moves between idle and recording as it is told, remembering each call.
class FakeEngine final : public EngineControl {
 public:
  explicit FakeEngine(State initial = State::Idle) : state_(initial) {}

  State state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The lock is taken and released inside record(), so it is never held while a coroutine is
  // suspended.
  asio::awaitable<Reply> start_recording() override { co_return record("start", State::Recording); }
  asio::awaitable<Reply> stop_recording() override { co_return record("stop", State::Idle); }

  void set_state(State s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  // An empty error means no refusal. Once set, the refusal applies to every later call, not just
  // the next one.
  void refuse_with(std::string error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts calls since construction, including those made before the wait began, so n is a running
  // total and not a number of new calls. Gives false if ten seconds pass first.
  bool wait_for_calls(size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  // Stores the call before deciding its outcome: a refused call still appears in calls() and wakes
  // waiters, but leaves state_ as it was.
  Reply record(std::string call, State next) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // A woken waiter can't proceed until this lock is released, and by then state_ is updated too.
    // That is why a test may read state() right after wait_for_calls().
    cv_.notify_all();
    if (!refusal_.empty()) return std::unexpected(refusal_);
    state_ = next;
    return {};
  }

  // Mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  State state_;
  std::string refusal_;
  std::vector<std::string> calls_;
};

// Runs the task over the given actions with the engine in `state`; the calls it made.
std::vector<std::string> drive(runtime::Runtime& rt, State state, std::vector<HotkeyAction> actions,
                               std::string refusal = {}) {
  auto engine = std::make_shared<FakeEngine>(state);
  if (!refusal.empty()) engine->refuse_with(refusal);
  auto [tx, rx] = runtime::unbounded_channel<HotkeyAction>();
  // All actions are queued before the task starts, so their order is fixed and no timing is
  // involved.
  for (auto a : actions) EXPECT_FALSE(tx.try_send(a));
  { auto drop = std::move(tx); }
  // The only sender was destroyed in the block above, which closes the channel. That lets the task
  // end after the queued actions and block_on() return.
  rt.block_on(run_hotkey_task(engine, std::move(rx)));
  return engine->calls();
}

// Start leads to a call from Idle and Error, Stop only from Recording, and Toggle picks whichever
// of the two fits. In Processing no action reaches the engine.
TEST(HotkeyTask, ActionsByEngineState) {
  runtime::Runtime rt({.worker_threads = 2});
  using V = std::vector<std::string>;
  struct Case {
    State state;
    HotkeyAction action;
    V calls;
  };
  const std::vector<Case> cases = {
      {State::Idle, HotkeyAction::Start, {"start"}},
      {State::Idle, HotkeyAction::Toggle, {"start"}},
      {State::Idle, HotkeyAction::Stop, {}},
      {State::Error, HotkeyAction::Toggle, {"start"}},
      {State::Error, HotkeyAction::Start, {"start"}},
      {State::Error, HotkeyAction::Stop, {}},
      {State::Recording, HotkeyAction::Stop, {"stop"}},
      {State::Recording, HotkeyAction::Toggle, {"stop"}},
      {State::Recording, HotkeyAction::Start, {}},
      {State::Processing, HotkeyAction::Toggle, {}},
      {State::Processing, HotkeyAction::Start, {}},
      {State::Processing, HotkeyAction::Stop, {}},
  };
  for (const auto& c : cases) {
    // drive() makes a new engine each time, so no case inherits the state left by the one before;
    // only the runtime is shared.
    EXPECT_EQ(drive(rt, c.state, {c.action}), c.calls) << static_cast<int>(c.state) << " " << to_string(c.action);
  }
  // Each action is judged by the state at the time it is taken.
  EXPECT_EQ(drive(rt, State::Idle, {HotkeyAction::Toggle, HotkeyAction::Toggle, HotkeyAction::Toggle}),
            (V{"start", "stop", "start"}));
}

// The refused start leaves the engine Idle, so the Toggle after it asks for a start again. That
// second call shows the task outlived the first error.
TEST(HotkeyTask, RefusalsAreLoggedAndTheTaskGoesOn) {
  std::string captured;
  // Without colour, the captured text can be searched as plain strings.
  log::install_for_test(log::Options{.colour = false}, &captured);
  {
    runtime::Runtime rt({.worker_threads = 2});
    auto calls = drive(rt, State::Idle, {HotkeyAction::Start, HotkeyAction::Toggle}, "invalid transition");
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "start"}));
    calls = drive(rt, State::Recording, {HotkeyAction::Stop}, "capture is gone");
    EXPECT_EQ(calls, (std::vector<std::string>{"stop"}));
  }
  // Comes after the runtime is gone and before the string is read, so nothing is still writing to
  // it.
  log::install_for_test(log::Options{});
  EXPECT_NE(captured.find("hotkey start_recording failed: invalid transition"), std::string::npos) << captured;
  EXPECT_NE(captured.find("hotkey stop_recording failed: capture is gone"), std::string::npos) << captured;
}

TEST(HotkeyListenerThread, ReinstallsTheHookAfterFailures) {
  std::string captured;
  log::install_for_test(log::Options{.colour = false}, &captured);
  {
    runtime::Runtime rt({.worker_threads = 2});
    // The listener gets the address of this object, so it is declared first and destroyed last.
    HotkeyConfig config;
    auto engine = std::make_shared<FakeEngine>();
    auto source = std::make_shared<platform::ManualKeyHookSource>();
    source->fail_next_installs(2, "keyboard hook: SetWindowsHookExA failed (os error 1428)");
    auto listener = spawn_hotkey_listener(rt, engine, {HotkeyMode::Toggle, "F9"}, source,
                                          {.retry_interval = 5ms, .config = &config});
    // The count follows the install attempts, failed ones included: 1 and 2 fail, so 3 is the
    // first hook that runs. After the break below, the next one is 4.
    ASSERT_TRUE(source->wait_until_running(3, 10s));
    EXPECT_EQ(source->install_attempts(), 3u);
    EXPECT_EQ(config.binding(), (HotkeyBinding{HotkeyMode::Toggle, "F9"}));

    // A hook that breaks while running is installed again too, and then works.
    source->break_hook("message loop ended");
    ASSERT_TRUE(source->wait_until_running(4, 10s));
    source->press("F9");
    ASSERT_TRUE(engine->wait_for_calls(1));
    listener->shutdown();
  }
  log::install_for_test(log::Options{});
  size_t lines = 0;
  // Stepping one past each hit keeps find() from returning the same one for ever.
  for (size_t at = 0; (at = captured.find("keyboard listener ended: ", at)) != std::string::npos; ++at) ++lines;
  // Two failed installs and one hook that broke while running make three lines.
  EXPECT_EQ(lines, 3u) << captured;
  EXPECT_NE(captured.find("keyboard listener ended: keyboard hook: SetWindowsHookExA failed (os error 1428), "
                          "retrying in 5ms"),
            std::string::npos)
      << captured;
  EXPECT_NE(captured.find("nuvek_core::hotkey"), std::string::npos) << captured;
}

TEST(HotkeyListenerThread, HookEventsDriveTheEngine) {
  std::string captured;
  // Captures down to Trace, so the search for key names at the end covers the most detailed
  // messages too.
  log::install_for_test(log::Options{.colour = false, .filter = log::Filter::with_default(log::Level::Trace)},
                        &captured);
  {
    runtime::Runtime rt({.worker_threads = 2});
    HotkeyConfig config;
    auto engine = std::make_shared<FakeEngine>();
    auto source = std::make_shared<platform::ManualKeyHookSource>();
    auto listener = spawn_hotkey_listener(rt, engine, default_hotkey_binding(), source, {.config = &config});
    ASSERT_TRUE(source->wait_until_running(1, 10s));

    // Event times are given explicitly, so the gaps between taps don't depend on how fast the test
    // runs.
    const auto t0 = std::chrono::steady_clock::now();
    source->press("RightControl", t0);
    source->release("RightControl", t0 + 40ms);
    source->press("Q", t0 + 60ms);  // spoils the tap
    source->release("Q", t0 + 70ms);
    // Only 100 ms after the first press, but Q came in between, so this one arms a new tap instead
    // of toggling. The press at 200 ms completes that pair.
    source->press("RightControl", t0 + 100ms);
    source->release("RightControl", t0 + 140ms);
    source->press("ArrowUp", t0 + 150ms);       // not a named key: unseen
    source->press("RightControl", t0 + 200ms);  // toggles: start
    source->release("RightControl", t0 + 240ms);
    ASSERT_TRUE(engine->wait_for_calls(1));
    EXPECT_EQ(engine->state(), State::Recording);

    // A new binding is used at once, from rest.
    config.set({HotkeyMode::Hold, "F8"});
    // In Hold mode the press means Start, which leads to no call because the engine is already
    // Recording. Only the release adds one, the "stop" expected below.
    source->press("F8");
    source->release("F8");
    ASSERT_TRUE(engine->wait_for_calls(2));
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"start", "stop"}));
    // Lets all events be handled before shutdown, so that any key name that was going to be logged
    // is in the text by then.
    ASSERT_TRUE(source->wait_until_drained(10s));
    listener->shutdown();
  }
  log::install_for_test(log::Options{});
  // The keys the hook saw never reach the log.
  for (std::string_view key : {"RightControl", "\"Q\"", "ArrowUp"}) {
    // Q is searched with its quotes because the bare letter could turn up in ordinary log text.
    EXPECT_EQ(captured.find(key), std::string::npos) << key << " in " << captured;
  }
}

// Owns one blocking stream socket. A failed connection is reported by connected() and not thrown,
// so a test can try again with a new object.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Always terminates the path, and cuts it if it is longer than sun_path, so socket paths in
    // these tests have to stay short.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // One send() may take only part of the text, hence the loop. An error ends it quietly, since the
  // flooding client expects to be cut off.
  void send(std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test process.
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::filesystem::path temp_root() {
  // A writable array, because mkdtemp() replaces the X characters in place. The caller removes the
  // folder.
  char pattern[] = "/tmp/nuvek-hotkey-XXXXXX";
  char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

TEST(HotkeySocketSource, KeyEventsThroughTheSocketReachTheMatcher) {
  const auto root = temp_root();
  const auto sock = root / "run" / "hotkey.sock";
  {
    runtime::Runtime rt({.worker_threads = 2});
    HotkeyConfig config;
    auto engine = std::make_shared<FakeEngine>();
    auto source = std::make_shared<platform::SocketKeyHookSource>(sock);
    auto listener = spawn_hotkey_listener(rt, engine, {HotkeyMode::Toggle, "Ctrl+Alt+Space"}, source,
                                          {.retry_interval = 5ms, .config = &config});
    // Connecting may race the installation: retry until the socket is there.
    std::unique_ptr<Client> client;
    // At 5 ms a try, this gives the listener about ten seconds. Each try uses a new socket.
    for (int i = 0; i < 2000 && !(client && client->connected()); ++i) {
      client = std::make_unique<Client>(sock);
      if (!client->connected()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client && client->connected());
    // The test never creates the "run" folder, so these are the permissions the source gave it:
    // owner only.
    EXPECT_EQ(std::filesystem::status(sock.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // Malformed lines are skipped; events may arrive split across writes.
    client->send("not json\n{\"key\":\"Space\"}\n[1,2]\n{\"key\":7,\"down\":true}\n");
    // Breaks off inside the name LeftAlt, so the unfinished line has to be kept until the next
    // write.
    client->send("{\"key\":\"LeftControl\",\"down\":true}\n{\"key\":\"Left");
    // The completed LeftAlt line ends in CR LF, which must work like a bare LF. With both
    // modifiers held, Space then toggles.
    client->send("Alt\",\"down\":true}\r\n{\"key\":\"Space\",\"down\":true}\n");
    ASSERT_TRUE(engine->wait_for_calls(1));
    // Space is released first because a second press without that would count as a repeat. Ctrl
    // and Alt are still held, so this press toggles again and stops the recording.
    client->send("{\"key\":\"Space\",\"down\":false}\n{\"key\":\"Space\",\"down\":true}\n");
    ASSERT_TRUE(engine->wait_for_calls(2));
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"start", "stop"}));

    // A client sending an endless line is dropped; others still work.
    Client flood(sock);
    ASSERT_TRUE(flood.connected());
    flood.send(std::string(4 * platform::SocketKeyHookSource::kMaxLine, 'x'));
    Client second(sock);
    ASSERT_TRUE(second.connected());
    // Ctrl and Alt were pressed over the first connection and still count here: held keys aren't
    // tied to one client.
    second.send("{\"key\":\"Space\",\"down\":false}\n{\"key\":\"Space\",\"down\":true}\n");
    ASSERT_TRUE(engine->wait_for_calls(3));
    listener->shutdown();
  }
  // The socket is removed with the hook.
  EXPECT_FALSE(std::filesystem::exists(sock));
  std::filesystem::remove_all(root);
}

TEST(HotkeySocketSource, ReplacesAStaleSocketButNothingElse) {
  const auto root = temp_root();
  const auto sock = root / "hotkey.sock";
  {
    // A socket file left behind by a run that ended abruptly.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // bind() creates the file, and closing the descriptor doesn't remove it, so a socket file with
    // no listener stays behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::is_socket(sock));
    platform::SocketKeyHookSource source(sock);
    ASSERT_TRUE(source.install([](const platform::KeyHookEvent&) {}));
    // run() is never called here. The kernel completes the connection by itself, which works only
    // if install() already listens.
    Client client(sock);
    EXPECT_TRUE(client.connected());
  }
  // Nothing called uninstall(), so it was the end of the source's lifetime that removed the file.
  EXPECT_FALSE(std::filesystem::exists(sock));
  {
    std::FILE* f = std::fopen(sock.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    platform::SocketKeyHookSource source(sock);
    auto r = source.install([](const platform::KeyHookEvent&) {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("taken by something else"), std::string::npos) << r.error();
    // The refused source must leave the other file in place.
    EXPECT_TRUE(std::filesystem::is_regular_file(sock));
    std::filesystem::remove(sock);
  }
  std::filesystem::remove_all(root);
}

// Another user's process gets no further than the connection: its events are never delivered.
TEST(HotkeySocketSource, RefusesAClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto root = temp_root();
  const auto sock = root / "run" / "hotkey.sock";
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> keys;
  // Declared after the mutex, the condition variable and the list, which its callback uses by
  // reference, so it is destroyed before them.
  platform::SocketKeyHookSource source(sock);
  ASSERT_TRUE(source.install([&](const platform::KeyHookEvent& e) {
    std::lock_guard lock(mutex);
    keys.emplace_back(e.key);
    cv.notify_all();
  }));
  // run() blocks until the hook is uninstalled, so it needs a thread of its own.
  std::thread hook([&] { EXPECT_TRUE(source.run()); });
  // Open the folders so that only the credential check stands in the other user's way.
  ::chmod(root.c_str(), 0711);
  ::chmod(sock.parent_path().c_str(), 0711);
  ::chmod(sock.c_str(), 0666);

  // Filled in before the fork because snprintf() isn't async-signal-safe and the child may not
  // call it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // The child gets only the forking thread. A lock held by the hook thread at this moment would
  // stay locked there for ever.
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls here. Exit 0: connected, sent, and then cut off by the other end.
    ::alarm(10);  // a client that is wrongly served waits for the cut-off in vain
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char line[] = "{\"key\":\"F9\",\"down\":true}\n";
    if (::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // already cut off
    // End of file or an error means the other end closed the connection, which is the expected
    // result; a received byte gives exit code 4.
    char c;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by its alarm was killed by a signal, so it fails here and has no exit code to
  // compare.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Client own(sock);
  ASSERT_TRUE(own.connected());
  // Uses F8 where the child sent F9, so the list shows whose event was delivered.
  own.send("{\"key\":\"F8\",\"down\":true}\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !keys.empty(); }));
    EXPECT_EQ(keys, (std::vector<std::string>{"F8"}));
  }
  // Must come before join(), as it is what makes run() return.
  source.uninstall();
  hook.join();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nuvek::hotkey
