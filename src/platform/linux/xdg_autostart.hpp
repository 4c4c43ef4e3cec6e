// Start at login on a freedesktop.org desktop: an XDG autostart entry.
#pragma once

#include "platform/autostart.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace nuvek::platform {

// This machine: the desktop entry "{name}.desktop" in an XDG autostart folder, starting `executable` with no
// arguments. Enabled while the entry exists and does not hide itself.
class XdgAutostart final : public AutostartPlugin {
 public:
  XdgAutostart(std::filesystem::path dir, std::string name, std::filesystem::path executable);
  // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and this process's own executable.
  static std::expected<std::shared_ptr<XdgAutostart>, std::string> for_this_process(std::string name);

  std::expected<bool, std::string> is_enabled() const override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  std::filesystem::path entry_path() const;
  // The entry's text; fails for an executable path that no desktop entry can carry (control characters).
  std::expected<std::string, std::string> entry_text() const;

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path executable_;
};

// `path` as one argument of a desktop entry's Exec key: quoted, with the quoting and string escapes applied and
// "%" doubled. Nothing when the path holds a control character.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view path);

}  // namespace nuvek::platform
