#include "platform/linux/xdg_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nuvek::platform {

std::expected<std::string, std::string> desktop_exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(std::string("autostart: the program path holds a control character"));
    // Inside the quotes these four are escaped with a backslash; the key's string escapes then double every
    // backslash, and field codes make "%" special.
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted.push_back(static_cast<char>(c));
    }
  }
  quoted += "\"";
  return quoted;
}

XdgAutostart::XdgAutostart(std::filesystem::path dir, std::string name, std::filesystem::path executable)
    : dir_(std::move(dir)), name_(std::move(name)), executable_(std::move(executable)) {}

std::expected<std::shared_ptr<XdgAutostart>, std::string> XdgAutostart::for_this_process(std::string name) {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("autostart: no configuration folder (HOME is not set)"));
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("autostart: cannot find the program: " + ec.message());
  return std::make_shared<XdgAutostart>(config / "autostart", std::move(name), std::move(exe));
}

std::filesystem::path XdgAutostart::entry_path() const { return dir_ / (name_ + ".desktop"); }

std::expected<std::string, std::string> XdgAutostart::entry_text() const {
  auto exec = desktop_exec_argument(executable_.string());
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + *exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<bool, std::string> XdgAutostart::is_enabled() const {
  std::error_code ec;
  auto path = entry_path();
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return std::unexpected("autostart: cannot read " + path.string() + ": " + ec.message());
    return false;
  }
  std::ifstream in(path);
  if (!in) return std::unexpected("autostart: cannot read " + path.string() + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected("autostart: cannot create " + dir_.string() + ": " + ec.message());
  auto path = entry_path();
  auto part = dir_ / ("." + name_ + ".desktop.part");
  {
    std::ofstream out(part, std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
      std::filesystem::remove(part, ec);
      return std::unexpected("autostart: cannot write " + path.string());
    }
  }
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::string why = ec.message();
    std::filesystem::remove(part, ec);
    return std::unexpected("autostart: cannot write " + path.string() + ": " + why);
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);  // an absent entry is already off
  if (ec) return std::unexpected("autostart: cannot remove " + entry_path().string() + ": " + ec.message());
  return {};
}

}  // namespace nuvek::platform
