// The "nuvek-hotkey" thread, which holds the keyboard hook, and the hotkey task, which drives the engine. The
// channel between them keeps the hook's callback from ever waiting on the engine.
#include "hotkey/hotkey.hpp"

#include "log/log.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nuvek::hotkey {

namespace {

constexpr std::string_view kTarget = "nuvek_core::hotkey";

// Whole seconds are printed as seconds and anything else as milliseconds: 1000 gives "1s", 1500
// gives "1500ms" and 0 gives "0s".
std::string describe_interval(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

runtime::asio::awaitable<void> run_hotkey_task(std::shared_ptr<EngineControl> engine,
                                               runtime::Receiver<HotkeyAction> actions) {
  for (;;) {
    std::optional<HotkeyAction> action = co_await actions.recv();
    if (!action) co_return;
    // The state is read when the action leaves the channel, not when the key moved. Actions run
    // strictly one after another, so a Stop that arrives while start_recording is still awaited
    // stays queued and is judged by the state the start left behind.
    const domain::RecordingStep step = domain::recording_step(*action, engine->state());
    if (step == domain::RecordingStep::Start) {
      EngineControl::Reply reply = co_await engine->start_recording();
      if (!reply) log::warn(kTarget, "hotkey start_recording failed: {}", reply.error());
    } else if (step == domain::RecordingStep::Stop) {
      EngineControl::Reply reply = co_await engine->stop_recording();
      if (!reply) log::warn(kTarget, "hotkey stop_recording failed: {}", reply.error());
    }
  }
}

void on_hook_event(HotkeyConfig& config, runtime::Sender<HotkeyAction>& actions,
                   std::chrono::steady_clock::time_point start, const platform::KeyHookEvent& event) {
  using namespace std::chrono;
  if (!is_key_name(event.key)) return;
  // The matcher only compares these times with each other, so the shared origin cancels out. The
  // cast drops fractions: an event 1250.9 ms after `start` becomes 1250.
  const int64_t now_ms = duration_cast<milliseconds>(event.at - start).count();
  if (auto action = config.on_key(event.key, event.transition, now_ms)) {
    // Unbounded, so never full; a task that has ended simply misses the action.
    (void)actions.try_send(*action);
  }
}

struct HotkeyListener::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::shared_ptr<platform::KeyHookSource> source;
};

namespace {

// Each turn of the loop installs the hook and then blocks in `run`. `config` is a plain pointer
// that the callback goes on using, so it must outlive the listener.
void hook_thread(std::shared_ptr<HotkeyListener::Shared> shared, runtime::Sender<HotkeyAction> sender,
                 HotkeyConfig* config, std::chrono::steady_clock::time_point start,
                 std::chrono::milliseconds retry_interval) {
  pthread_setname_np(pthread_self(), "nuvek-hotkey");
  auto& source = *shared->source;
  for (;;) {
    std::string ended;
    {
      // Installing under the lock lets a shutdown either come first (and nothing is installed) or find the
      // hook in place and remove it, which ends `run`.
      std::unique_lock lock(shared->mutex);
      if (shared->stop) return;
      // Every attempt gets its own copy of the sender, because a later turn of the loop needs one
      // again. The lambda is mutable because on_hook_event takes the sender by non-const
      // reference.
      auto installed = source.install([config, start, tx = sender](const platform::KeyHookEvent& e) mutable {
        on_hook_event(*config, tx, start, e);
      });
      if (!installed) ended = installed.error();
    }
    if (ended.empty()) {
      auto result = source.run();
      {
        // `run` returns both on shutdown and on failure; `stop` tells them apart. Without this
        // check a normal shutdown would be logged as an error and retried.
        std::lock_guard lock(shared->mutex);
        if (shared->stop) return;
      }
      ended = result ? std::string("the hook was removed") : result.error();
    }
    log::error(kTarget, "keyboard listener ended: {}, retrying in {}", ended, describe_interval(retry_interval));
    std::unique_lock lock(shared->mutex);
    // The predicate is tested before the first sleep as well, so a stop set while the error was
    // being logged is noticed at once instead of after a full interval.
    if (shared->cv.wait_for(lock, retry_interval, [&] { return shared->stop; })) return;
  }
}

}  // namespace

HotkeyListener::HotkeyListener(std::shared_ptr<Shared> shared, std::thread thread, runtime::TaskHandle task)
    : shared_(std::move(shared)), thread_(std::move(thread)), task_(std::move(task)) {}

HotkeyListener::~HotkeyListener() { shutdown(); }

// Can be called again, as the destructor does: `stop` guards the uninstall and joinable() guards
// the join. The join must happen outside the lock, since the hook thread takes the same mutex
// after `run` returns and would otherwise never finish.
void HotkeyListener::shutdown() {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stop) {
      shared_->stop = true;
      shared_->source->uninstall();
    }
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  task_.abort();
}

std::unique_ptr<HotkeyListener> spawn_hotkey_listener(runtime::Runtime& rt, std::shared_ptr<EngineControl> engine,
                                                      const HotkeyBinding& initial,
                                                      std::shared_ptr<platform::KeyHookSource> source,
                                                      ListenerOptions options) {
  const auto start = std::chrono::steady_clock::now();
  HotkeyConfig* config = options.config ? options.config : &hotkey_config();
  // The binding goes in before the thread exists, so the first key event already finds it; an
  // empty configuration would ignore that event.
  config->set(initial);
  auto [tx, rx] = runtime::unbounded_channel<HotkeyAction>();
  auto task = runtime::spawn(rt.executor(), "hotkey", run_hotkey_task(std::move(engine), std::move(rx)), kTarget);

  auto shared = std::make_shared<HotkeyListener::Shared>();
  shared->source = std::move(source);
  std::thread thread;
  try {
    thread = std::thread(hook_thread, shared, std::move(tx), config, start, options.retry_interval);
  } catch (const std::system_error&) {
    std::fputs("spawn hotkey listener thread\n", stderr);
    std::abort();
  }
  return std::make_unique<HotkeyListener>(std::move(shared), std::move(thread), std::move(task));
}

}  // namespace nuvek::hotkey
