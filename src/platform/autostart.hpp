// Start at login: the operating system's start-up entry for the application. The entry is the only record of the
// setting; every read asks again, so a change made outside the application is seen at the next read.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace nuvek::platform {

// The shell's start-at-login plug-in, registered as shared state at start-up. Errors are display texts.
class AutostartPlugin {
 public:
  virtual ~AutostartPlugin() = default;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

}  // namespace nuvek::platform
