// A credential store held in memory, standing in for the system's.
#pragma once

#include "platform/credentials.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace nuvek::platform {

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
