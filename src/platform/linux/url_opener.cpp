#include "platform/linux/url_opener.hpp"

#include "platform/plugins.hpp"
#include "strings/ascii.hpp"

#include <algorithm>
#include <string>

namespace nuvek::platform {

ShellResult SystemUrlOpener::open_url(std::string_view url) {
  // A browser address: mailto and tel, which the opener plug-in also takes, are not web pages.
  auto colon = url.find(':');
  const std::string scheme = strings::ascii_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") return std::unexpected("not a web address: " + std::string(url));
  return OpenerPlugin::open_url(url);
}

}  // namespace nuvek::platform
