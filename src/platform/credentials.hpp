// The operating system's credential store: secrets kept per service and account (the Windows credential
// manager on the target system). Values are secrets: implementations never log them or put them in an error text.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvek::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, nothing when there is no entry, or why the store could not be read.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                     std::string_view account) const = 0;
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                               std::string_view secret) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// Entries held in memory for the life of the object; safe to use from several threads. It stands in for the
// system store, so it keeps the same rule: in debug and sanitizer builds a call on a runtime worker thread stops
// the process.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) const override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

  // Makes every later operation fail with `error` (none: work again), to exercise callers' failure paths.
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
  std::optional<std::string> failure_;
};

}  // namespace nuvek::platform
