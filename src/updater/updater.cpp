#include "updater/updater.hpp"

#include "log/log.hpp"
#include "platform/typed_events.hpp"
#include "runtime/runtime.hpp"
#include "updater/feed.hpp"
#include "updater/progress_internal.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace nuvek::updater {
namespace {

[[noreturn]] void broken_invariant(const char* message) {
  log::error(kLogTarget, "fatal: {}", message);
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(nullptr);
  std::_Exit(101);
}

// Clears `in_flight` however the run ends, after its final status; nothing until the run holds the flag.
struct InFlightReset {
  std::shared_ptr<PendingUpdate> pending;
  ~InFlightReset() {
    if (pending) pending->in_flight.store(false);
  }
};

// What a run keeps across its waits: the services it uses, never the application.
struct RunParts {
  std::shared_ptr<PendingUpdate> pending;
  std::shared_ptr<platform::Updater> updater;
  asio::any_io_executor blocking;  // empty: the calls run inline
};

// Sends a status while the application exists; false once it is gone.
bool report(const platform::WeakAppHandle& weak, std::string_view phase, std::optional<std::string> version,
            std::optional<uint8_t> percent, std::optional<std::string> error) {
  auto app = weak.lock();
  if (!app) return false;
  emit_update_status(*app, phase, std::move(version), percent, std::move(error));
  return true;
}

// A run up to its first wait, with the application held only here: false when the application is gone, another
// run is in progress, or no updater can be obtained (reported).
bool begin_run(const platform::WeakAppHandle& weak, InFlightReset& reset, RunParts& parts) {
  auto app = weak.lock();
  if (!app) return false;
  auto pending = app->try_state<PendingUpdate>();
  if (!pending) broken_invariant("updater: PendingUpdate is not registered");
  if (pending->in_flight.exchange(true)) {
    log::debug(kLogTarget, "updater: check already in flight, skipping");
    return false;
  }
  reset.pending = pending;

  emit_update_status(*app, "checking", std::nullopt, std::nullopt, std::nullopt);

  auto obtained = obtain_updater(*app);
  if (!obtained) {
    log::warn(kLogTarget, "updater plugin not available: {}", obtained.error());
    emit_update_status(*app, "error", std::nullopt, std::nullopt, obtained.error());
    return false;
  }
  parts.pending = std::move(pending);
  parts.updater = std::move(*obtained);
  if (auto rt = app->try_state<runtime::Runtime>()) parts.blocking = rt->blocking_executor();
  return true;
}

}  // namespace

struct AsyncLockState::Impl {
  runtime::Sender<char> tx;
  runtime::Receiver<char> rx;
};

AsyncLockState::AsyncLockState() {
  auto [tx, rx] = runtime::channel<char>(1);
  impl_ = std::make_unique<Impl>(Impl{std::move(tx), std::move(rx)});
  (void)impl_->tx.try_send(0);  // the one permit
}

AsyncLockState::~AsyncLockState() = default;

asio::awaitable<void> AsyncLockState::acquire() {
  auto token = co_await impl_->rx.recv();
  if (!token) broken_invariant("updater: the pending-update lock lost its permit");
}

bool AsyncLockState::try_acquire() { return impl_->rx.try_recv().has_value(); }

void AsyncLockState::release() {
  if (impl_->tx.try_send(0)) broken_invariant("updater: the pending-update lock was released twice");
}

Json UpdateStatusEvent::to_json() const { return boundary::write(*this); }

void emit_update_status(const platform::AppHandle& app, std::string_view phase, std::optional<std::string> version,
                        std::optional<uint8_t> percent, std::optional<std::string> error) {
  UpdateStatusEvent event{std::string(phase), std::move(version), percent, std::move(error)};
  if (auto sent = platform::emit_typed_event(app, event); !sent)
    log::warn(kLogTarget, "updater: failed to emit status event: {}", sent.error());
}

asio::awaitable<void> run_update_check(platform::WeakAppHandle app) {
  InFlightReset reset;
  RunParts parts;
  if (!begin_run(app, reset, parts)) co_return;

  using CheckResult = std::expected<std::optional<platform::UpdateDescriptor>, std::string>;
  std::function<CheckResult()> check = [updater = parts.updater] { return updater->check(); };
  auto checking = runtime::on_blocking(parts.blocking, std::move(check));
  CheckResult checked = co_await std::move(checking);
  if (app.expired()) co_return;
  if (!checked) {
    log::warn(kLogTarget, "updater check failed: {}", checked.error());
    (void)report(app, "error", std::nullopt, std::nullopt, checked.error());
    co_return;
  }
  if (!*checked) {
    log::debug(kLogTarget, "no update available");
    (void)report(app, "upToDate", std::nullopt, std::nullopt, std::nullopt);
    co_return;
  }

  platform::UpdateDescriptor descriptor = std::move(**checked);
  const std::string version = descriptor.version;
  log::info(kLogTarget, "update available: {} -> {}", descriptor.current_version, version);
  if (!report(app, "available", version, std::nullopt, std::nullopt)) co_return;

  // Chunks arrive on the download's thread while this task waits; the rule's state belongs to this run.
  auto rule = std::make_shared<DownloadProgressRule>();
  platform::DownloadProgress progress = [app, version, rule](size_t chunk_len, std::optional<uint64_t> total) {
    if (auto percent = rule->on_chunk(chunk_len, total))
      (void)report(app, "downloading", version, *percent, std::nullopt);
  };
  using DownloadResult = std::expected<std::vector<uint8_t>, std::string>;
  std::function<DownloadResult()> fetch = [updater = parts.updater, descriptor, progress] {
    return updater->download(descriptor, progress);
  };
  auto fetching = runtime::on_blocking(parts.blocking, std::move(fetch));
  DownloadResult bytes = co_await std::move(fetching);
  if (app.expired()) co_return;
  if (!bytes) {
    log::warn(kLogTarget, "update download failed: {}", bytes.error());
    (void)report(app, "error", version, std::nullopt, bytes.error());
    co_return;
  }

  {
    auto held = co_await parts.pending->downloaded.lock();
    held->reset();  // the previous package goes before the new one is stored
    held->emplace(DownloadedUpdate{std::move(descriptor), std::move(*bytes)});
  }
  (void)report(app, "ready", version, std::nullopt, std::nullopt);
}

asio::awaitable<std::expected<void, std::string>> updater_install(platform::AppHandle app,
                                                                  std::shared_ptr<PendingUpdate> pending) {
  auto held = co_await pending->downloaded.lock();
  if (!*held) co_return std::unexpected(std::string("no downloaded update to install"));
  const DownloadedUpdate& update = **held;
  const std::string version = update.descriptor.version;
  emit_update_status(app, "installing", version, std::nullopt, std::nullopt);

  // The install checks the signature again and writes the package (up to the package maximum): it runs on the
  // blocking pool with the lock held, so the held package stays put, and works on a copy so that it stays too.
  std::expected<void, std::string> installed;
  if (auto updater = obtain_updater(app)) {
    asio::any_io_executor blocking;
    if (auto rt = app.try_state<runtime::Runtime>()) blocking = rt->blocking_executor();
    using InstallResult = std::expected<void, std::string>;
    std::function<InstallResult()> install = [updater = std::move(*updater), &update] {
      return updater->install(update.descriptor, update.bytes);
    };
    auto installing = runtime::on_blocking(std::move(blocking), std::move(install));
    installed = co_await std::move(installing);
  } else {
    installed = std::unexpected(updater.error());
  }
  if (!installed) {
    log::warn(kLogTarget, "update install failed: {}", installed.error());
    emit_update_status(app, "error", version, std::nullopt, installed.error());
    co_return std::unexpected(installed.error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace nuvek::updater
