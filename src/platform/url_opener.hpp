// Opening an address in the system's default browser, behind an interface so that a flow which hands the user to
// the browser (the browser sign-in) can be exercised with a stand-in that records the address.
#pragma once

#include "platform/shell.hpp"

#include <string_view>

namespace nuvek::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the default browser; the error is the opener's own text.
  virtual ShellResult open_url(std::string_view url) = 0;
};

}  // namespace nuvek::platform
