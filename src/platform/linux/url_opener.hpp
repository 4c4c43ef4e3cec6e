// The desktop's URL opener.
#pragma once

#include "platform/url_opener.hpp"

namespace nuvek::platform {

// The shell's opener: http and https addresses only, passed to the desktop's handler as one argument.
class SystemUrlOpener final : public UrlOpener {
 public:
  ShellResult open_url(std::string_view url) override;
};

}  // namespace nuvek::platform
