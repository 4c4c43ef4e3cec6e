// The update check, download and install, and the status event that reports each of their steps.
//
// One routine, `run_update_check`, serves the "updater_check" command, the tray and the start-up task; only one
// run is active at a time. A package that downloaded completely and verified is held in `PendingUpdate` until a
// later one replaces it; `updater_install` hands it to the updater plug-in.
//
// The feed updater of this machine (used when the shell registers no `platform::UpdaterPlugin`) reads its
// settings from the packaged configuration's `plugins["updater"]`:
//
//   {"endpoints":
//   ["https://host/v1/updates/windows/desktop?current_version={{current_version}}&target={{target}}&arch={{arch}}"],
//    "pubkey": "<base64>", "windows": {"installMode": "passive"}}
//
// "pubkey" is the base64 of a 32-byte Ed25519 public key, or the base64 of a two-line key file whose second line
// is the base64 of "Ed", an 8-byte key id and the 32-byte key. Feed addresses and package addresses must be https
// (plain http is accepted for the loopback host only).
//
// The feed answers 204 (or 200 with an empty body) when there is nothing newer, or 200 with
//
//   {"version": "3.0.1", "notes": "…", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"windows-x86_64": {"url": "https://…/nuvek-3.0.1-setup.exe", "signature": "<base64>"}}}
//
// where the platform key is "{target}-{arch}" and "signature" is the base64 of the 64-byte Ed25519 detached
// signature over the package bytes, or the base64 of a minisign-style signature file made with the key of the
// key file ("Ed" over the package or "ED" over its BLAKE2b-512 digest; its key id must be the key's, and its
// global signature must cover the trusted comment). An offered version that is not newer (semantic-version
// order) is no update.
#pragma once

#include "boundary/declare.hpp"
#include "platform/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::updater {

namespace asio = boost::asio;
using platform::Json;

// A lock with one permit whose waiters are suspended tasks, not blocked threads, around a value.
template <class T>
class AsyncMutex;

struct DownloadedUpdate {
  platform::UpdateDescriptor descriptor;
  std::vector<uint8_t> bytes;
};

class AsyncLockState;

// Holds the value while alive; releasing hands the permit to the next waiter.
template <class T>
class AsyncGuard {
 public:
  AsyncGuard(AsyncGuard&&) noexcept = default;
  AsyncGuard& operator=(AsyncGuard&&) = delete;
  ~AsyncGuard();
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class AsyncMutex<T>;
  AsyncGuard(std::shared_ptr<AsyncLockState> state, T* value) : state_(std::move(state)), value_(value) {}
  std::shared_ptr<AsyncLockState> state_;
  T* value_;
};

// The permit itself (a one-slot channel holding the token while nobody holds the lock).
class AsyncLockState {
 public:
  AsyncLockState();
  ~AsyncLockState();
  asio::awaitable<void> acquire();
  bool try_acquire();
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<AsyncLockState>()) {}
  asio::awaitable<AsyncGuard<T>> lock() {
    co_await state_->acquire();
    co_return AsyncGuard<T>(state_, &value_);
  }
  std::optional<AsyncGuard<T>> try_lock() {
    if (!state_->try_acquire()) return std::nullopt;
    return AsyncGuard<T>(state_, &value_);
  }

 private:
  std::shared_ptr<AsyncLockState> state_;
  T value_{};
};

template <class T>
AsyncGuard<T>::~AsyncGuard() {
  if (state_) state_->release();
}

// One per process, registered empty by the set-up hook before any check can run.
struct PendingUpdate {
  // The last package downloaded and verified completely; replaced whole by a later one, never emptied.
  AsyncMutex<std::optional<DownloadedUpdate>> downloaded;
  // True while a run of `run_update_check` is in progress.
  std::atomic<bool> in_flight{false};
};

// Payload of "update-status-event": {"phase", "version", "percent", "error"}, every key always written, absent
// values as null.
struct UpdateStatusEvent {
  static constexpr std::string_view kEventName = "update-status-event";
  static constexpr std::string_view kTypeIdentity = "nuvek_core::updater::UpdateStatusEvent";

  // "checking" | "upToDate" | "available" | "downloading" | "ready" | "installing" | "error"
  std::string phase;
  std::optional<std::string> version;
  std::optional<uint8_t> percent;
  std::optional<std::string> error;

  Json to_json() const;
  bool operator==(const UpdateStatusEvent&) const = default;
};

inline auto declaration(boundary::Tag<UpdateStatusEvent>) {
  using E = UpdateStatusEvent;
  using boundary::field;
  return boundary::record(
      "UpdateStatusEvent", "nuvek_core::updater",
      boundary::fields(
          field(&E::phase, "phase",
                " \"checking\" | \"upToDate\" | \"available\" | \"downloading\" | \"ready\"\n"
                " | \"installing\" | \"error\""),
          field(&E::version, "version", " Remote version, when known (available / downloading / ready)."),
          field(&E::percent, "percent", " 0..=100 download progress, only meaningful while \"downloading\"."),
          field(&E::error, "error")),
      {.documentation = " Frontend-facing updater status. Mirrors the `ModelDownloadProgressEvent`\n"
                        " typed-event pattern."});
}

// Sends one status to every window; a failed emission is logged and otherwise ignored.
void emit_update_status(const platform::AppHandle& app, std::string_view phase, std::optional<std::string> version,
                        std::optional<uint8_t> percent, std::optional<std::string> error);

// Checks the feed, downloads an offered package with progress and keeps it in `PendingUpdate`; reports only
// through status events and the log. Returns at once when another run is in progress.
//
// The run holds the application only between its waits, never while the feed or the download keeps it waiting:
// a check still in flight when the application ends lets it go, and once its request ends it finds the
// application gone and stops without a word (nothing is stored, nothing is emitted).
asio::awaitable<void> run_update_check(platform::WeakAppHandle app);

// Hands the held package to the updater plug-in, holding the lock for the whole install, which runs on the
// runtime's blocking pool (inline without a runtime). Errors are display texts ("no downloaded update to install"
// when nothing was downloaded since start).
asio::awaitable<std::expected<void, std::string>> updater_install(platform::AppHandle app,
                                                                  std::shared_ptr<PendingUpdate> pending);

// Where this machine's updater writes an installed package.
// The largest package a download keeps in memory before its signature is checked.
inline constexpr uint64_t kMaxUpdatePackageBytes = uint64_t{512} << 20;

struct FeedUpdaterContext {
  std::string current_version;
  std::filesystem::path install_dir;
  std::string target;  // defaults to this build's operating system when empty
  std::string arch;    // defaults to this build's processor architecture when empty
  // A download stops at the length the reply announced or at this size, whichever is smaller, and fails with
  // "updater: package larger than <n> bytes".
  uint64_t max_package_bytes = kMaxUpdatePackageBytes;
};

// The settings from the packaged configuration's updater entry (see above). An entry that is missing or has no
// feed address fails with "updater: no update feed configured".
std::expected<platform::UpdaterSettings, std::string> updater_settings_from_config(const Json& plugins);

// The checks the feed updater makes of its settings, for a start-up that takes them from elsewhere: a feed
// address (https, or plain http to the loopback host only) and a public key in one of the two forms above.
bool feed_address_allowed(std::string_view url);
bool update_public_key_readable(std::string_view text);

// This machine's updater: the feed over HTTP(S), Ed25519 package signatures, and an install that verifies the
// package again and stores it under `install_dir` without running it.
std::expected<std::shared_ptr<platform::Updater>, std::string> make_feed_updater(platform::UpdaterSettings settings,
                                                                                 FeedUpdaterContext context);

// The registered plug-in's updater, or this machine's feed updater from the packaged configuration.
std::expected<std::shared_ptr<platform::Updater>, std::string> obtain_updater(const platform::AppHandle& app);

}  // namespace nuvek::updater
