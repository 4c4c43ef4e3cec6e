// A credential store like a slow keyring: every read waits at a gate until the test opens it. It also notes
// whether any call ran on a runtime worker, which is where a blocking store must never be called.
#pragma once

#include "platform/credentials.hpp"
#include "runtime/guard.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace nuvek::test {

class GatedCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) const override {
    note_thread();
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    // Bounded so that a test that never opens the gate still ends.
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
    --waiting_;
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    note_thread();
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
    note_thread();
    std::lock_guard lock(mutex_);
    entries_.erase(key(service, account));
    return {};
  }

  // Waits (at most 60 s) until a read is parked at the gate.
  bool wait_for_reader() const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool called_on_a_worker() const { return on_worker_.load(); }

 private:
  void note_thread() const {
    if (runtime::on_worker_thread()) on_worker_ = true;
  }
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + '\n' + std::string(account);
  }

  std::map<std::string, std::string> entries_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
  bool open_ = false;
  mutable std::atomic<bool> on_worker_{false};
};

}  // namespace nuvek::test
