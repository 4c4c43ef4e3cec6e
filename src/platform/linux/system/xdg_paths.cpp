#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace nuvek::platform {
namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return (h && *h) ? std::filesystem::path(h) : std::filesystem::path("/");
}

std::filesystem::path xdg(const char* var, const std::filesystem::path& fallback) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && *v == '/') return std::filesystem::path(v);
  return fallback;
}

}  // namespace

AppPaths AppPaths::from_env() {
  AppPaths p;
  p.config_dir = xdg("XDG_CONFIG_HOME", home() / ".config") / "nuvek";
  p.data_dir = xdg("XDG_DATA_HOME", home() / ".local" / "share") / "nuvek";
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  p.runtime_dir = (rt && *rt == '/') ? std::filesystem::path(rt) / "nuvek" : home() / ".cache" / "nuvek" / "run";
  return p;
}

AppPaths AppPaths::under(const std::filesystem::path& root) {
  AppPaths p;
  p.config_dir = root / "config";
  p.data_dir = root / "data";
  p.runtime_dir = root / "run";
  return p;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("stat " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("chmod " + dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace nuvek::platform
