#include "tray/tray.hpp"

#include "log/log.hpp"

namespace nuvek::tray {

std::expected<void, std::string> build_tray(const platform::AppHandle&) {
  log::debug("nuvek_core::tray", "the headless shell has no notification area; no tray icon");
  return {};
}

}  // namespace nuvek::tray
