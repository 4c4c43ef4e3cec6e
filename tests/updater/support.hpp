// What the updater tests share: a headless app with the runtime and the pending update registered that records
// every status event, a scripted updater plug-in, a signing key pair made per test, and a feed and package
// server on 127.0.0.1.
#pragma once

#include "ipc/typed_events.hpp"
#include "log/log.hpp"
#include "platform/headless/shell.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

#include "support/eventually.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace nuvek::updater::test {

using namespace std::chrono_literals;
using platform::Json;
using platform::UpdateDescriptor;

inline constexpr std::string_view kRunningVersion = "3.0.0-dev.6";

using nuvek::test::TempDir;

using nuvek::test::eventually;

inline UpdateStatusEvent status(std::string phase, std::optional<std::string> version = std::nullopt,
                                std::optional<uint8_t> percent = std::nullopt,
                                std::optional<std::string> error = std::nullopt) {
  return UpdateStatusEvent{std::move(phase), std::move(version), percent, std::move(error)};
}

// Readable failure output for status lists.
inline void PrintTo(const UpdateStatusEvent& e, std::ostream* os) { *os << e.to_json().dump(); }

// A headless application on a thread of its own with the runtime, the typed events and an empty PendingUpdate.
class AppHost {
 public:
  explicit AppHost(Json plugins = Json::object(), runtime::RuntimeOptions runtime = {2, 4});
  ~AppHost();
  const platform::AppHandle& app() const { return *app_; }
  std::shared_ptr<runtime::Runtime> runtime() const { return runtime_; }
  std::shared_ptr<PendingUpdate> pending() const { return pending_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The "update-status-event" payloads so far, in order.
  std::vector<UpdateStatusEvent> statuses() const;
  std::vector<Json> raw_statuses() const;
  void clear();

  void check() { runtime_->block_on(run_update_check(*app_)); }
  std::expected<void, std::string> install() { return runtime_->block_on(updater_install(*app_, pending_)); }
  // The held package's version and bytes, or nothing.
  std::optional<std::pair<std::string, std::vector<uint8_t>>> held();

 private:
  TempDir dir_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>();
  std::thread thread_;
  std::optional<platform::AppHandle> app_;
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

// What the scripted updater answers.
struct Script {
  std::optional<std::string> obtain_error;
  std::expected<std::optional<UpdateDescriptor>, std::string> check_result = std::nullopt;
  std::vector<size_t> chunks;
  std::optional<uint64_t> total;
  std::optional<std::string> download_error;
  uint8_t fill = 'a';
  std::optional<std::string> install_error;
  // When set, check waits until it is ready.
  std::shared_future<void> check_gate;

  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> installed;
};

class ScriptedPlugin final : public platform::UpdaterPlugin {
 public:
  explicit ScriptedPlugin(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<std::shared_ptr<platform::Updater>, std::string> updater(const platform::AppHandle&) const override;

 private:
  std::shared_ptr<Script> script_;
};

inline UpdateDescriptor offered(std::string version) {
  return UpdateDescriptor{
      std::string(kRunningVersion), std::move(version), "https://example.invalid/pkg", "sig", {}, {}};
}

// An Ed25519 key pair made for one test, with base64 forms as the feed and the settings carry them.
struct SigningKey {
  SigningKey();
  std::string public_b64() const;
  std::string sign_b64(const std::vector<uint8_t>& bytes) const;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};
std::string base64(std::span<const uint8_t> bytes);

// How the package address answers.
// Endless: the bytes again and again without a length, until the client goes.
enum class PackageMode { WithLength, Chunked, Cut, NotFound, Endless };

// The feed at "/feed" and the package at "/pkg", on 127.0.0.1.
class FeedServer {
 public:
  FeedServer();
  ~FeedServer();
  std::string url(std::string_view path) const;

  void set_feed(int status, std::string body);
  void set_package(std::vector<uint8_t> bytes, PackageMode mode = PackageMode::WithLength);
  // The query of every feed request so far.
  std::vector<std::multimap<std::string, std::string>> feed_queries() const;
  // Requests of the package address so far.
  size_t package_requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The feed's answer offering `version` with the package at `url`.
Json feed_offer(std::string_view version, std::string_view url, std::string_view signature);
// Packaged updater settings pointing at the server's feed.
Json plugins_for(const FeedServer& server, const SigningKey& key);
std::vector<uint8_t> package_bytes(size_t n, uint8_t seed = 1);

// Captures every log line at debug level while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return captured_; }

 private:
  std::string captured_;
};

}  // namespace nuvek::updater::test
