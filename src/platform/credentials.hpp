// The operating system's credential store: secrets kept per service and account (the Windows credential
// manager on the target system). Values are secrets: implementations never log them or put them in an error text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nuvek::platform
