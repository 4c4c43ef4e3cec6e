#include "updater/updater.hpp"

#include "log/log.hpp"
#include "platform/typed_events.hpp"
#include "runtime/runtime.hpp"
#include "updater/feed.hpp"
#include "updater/progress.hpp"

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

// Runs a blocking updater call on the runtime's blocking pool (inline when the application has no runtime).
template <class R>
asio::awaitable<R> run_blocking(const platform::AppHandle& app, std::function<R()> f) {
  if (auto rt = app.try_state<runtime::Runtime>()) co_return co_await rt->spawn_blocking(std::move(f));
  co_return f();
}

// Clears `in_flight` however the run ends, after its final status.
struct InFlightReset {
  std::shared_ptr<PendingUpdate> pending;
  ~InFlightReset() { pending->in_flight.store(false); }
};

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

asio::awaitable<void> run_update_check(platform::AppHandle app) {
  auto pending = app.try_state<PendingUpdate>();
  if (!pending) broken_invariant("updater: PendingUpdate is not registered");
  if (pending->in_flight.exchange(true)) {
    log::debug(kLogTarget, "updater: check already in flight, skipping");
    co_return;
  }
  InFlightReset reset{pending};

  emit_update_status(app, "checking", std::nullopt, std::nullopt, std::nullopt);

  auto obtained = obtain_updater(app);
  if (!obtained) {
    log::warn(kLogTarget, "updater plugin not available: {}", obtained.error());
    emit_update_status(app, "error", std::nullopt, std::nullopt, obtained.error());
    co_return;
  }
  std::shared_ptr<platform::Updater> updater = *obtained;

  using CheckResult = std::expected<std::optional<platform::UpdateDescriptor>, std::string>;
  std::function<CheckResult()> check = [updater] { return updater->check(); };
  CheckResult checked = co_await run_blocking<CheckResult>(app, std::move(check));
  if (!checked) {
    log::warn(kLogTarget, "updater check failed: {}", checked.error());
    emit_update_status(app, "error", std::nullopt, std::nullopt, checked.error());
    co_return;
  }
  if (!*checked) {
    log::debug(kLogTarget, "no update available");
    emit_update_status(app, "upToDate", std::nullopt, std::nullopt, std::nullopt);
    co_return;
  }

  platform::UpdateDescriptor descriptor = std::move(**checked);
  const std::string version = descriptor.version;
  log::info(kLogTarget, "update available: {} -> {}", descriptor.current_version, version);
  emit_update_status(app, "available", version, std::nullopt, std::nullopt);

  // Chunks arrive on the download's thread while this task waits; the rule's state belongs to this run.
  auto rule = std::make_shared<DownloadProgressRule>();
  platform::DownloadProgress progress = [app, version, rule](size_t chunk_len, std::optional<uint64_t> total) {
    if (auto percent = rule->on_chunk(chunk_len, total)) emit_update_status(app, "downloading", version, *percent, std::nullopt);
  };
  using DownloadResult = std::expected<std::vector<uint8_t>, std::string>;
  std::function<DownloadResult()> fetch = [updater, descriptor, progress] { return updater->download(descriptor, progress); };
  DownloadResult bytes = co_await run_blocking<DownloadResult>(app, std::move(fetch));
  if (!bytes) {
    log::warn(kLogTarget, "update download failed: {}", bytes.error());
    emit_update_status(app, "error", version, std::nullopt, bytes.error());
    co_return;
  }

  {
    auto held = co_await pending->downloaded.lock();
    held->reset();  // the previous package goes before the new one is stored
    held->emplace(DownloadedUpdate{std::move(descriptor), std::move(*bytes)});
  }
  emit_update_status(app, "ready", version, std::nullopt, std::nullopt);
}

asio::awaitable<std::expected<void, std::string>> updater_install(platform::AppHandle app,
                                                                  std::shared_ptr<PendingUpdate> pending) {
  auto held = co_await pending->downloaded.lock();
  if (!*held) co_return std::unexpected(std::string("no downloaded update to install"));
  const DownloadedUpdate& update = **held;
  const std::string version = update.descriptor.version;
  emit_update_status(app, "installing", version, std::nullopt, std::nullopt);

  // The install is synchronous and runs with the lock held; it works on a copy so the held package stays.
  std::expected<void, std::string> installed;
  if (auto updater = obtain_updater(app)) {
    installed = (*updater)->install(update.descriptor, update.bytes);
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
