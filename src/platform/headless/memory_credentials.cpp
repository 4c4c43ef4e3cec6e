#include "platform/headless/memory_credentials.hpp"

#include "runtime/guard.hpp"

namespace nuvek::platform {

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(std::string_view service,
                                                                                  std::string_view account) const {
  runtime::expect_blocking_allowed("MemoryCredentialStore::get");
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find(std::pair<std::string, std::string>(service, account));
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                            std::string_view secret) {
  runtime::expect_blocking_allowed("MemoryCredentialStore::set");
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  entries_.insert_or_assign(std::pair<std::string, std::string>(service, account), std::string(secret));
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  runtime::expect_blocking_allowed("MemoryCredentialStore::remove");
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  entries_.erase(std::pair<std::string, std::string>(service, account));
  return {};
}

void MemoryCredentialStore::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace nuvek::platform
