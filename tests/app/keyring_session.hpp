// A signed-in user's desktop for a test run: a private session bus whose keyring holds a session planted the way a
// sign-in stores it, with a home, a runtime folder and a cache folder of its own.
#pragma once

#include "support/private_bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvek::test {

inline bool keyring_tool_present(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// True when this machine has what a private keyring needs.
inline bool keyring_session_available() {
  return keyring_tool_present("dbus-run-session") && keyring_tool_present("gnome-keyring-daemon") &&
         keyring_tool_present("secret-tool");
}

inline std::string keyring_quoted(const std::string& s) { return "'" + s + "'"; }

class KeyringSession {
 public:
  explicit KeyringSession(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(run_dir());
    // A private runtime folder, as a login session has: the keyring daemon keeps its control socket there (it
    // falls back to the user's shared cache folder otherwise, where tests running side by side would meet).
    std::filesystem::permissions(run_dir(), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(cache_dir());
    bus_config_ = write_private_bus_config(root_ / "bus");
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path run_dir() const { return root_ / "xdg-run"; }
  std::filesystem::path cache_dir() const { return root_ / "cache"; }

  // The shell line that starts the keyring, plants the session token with its expiry (and the e-mail address,
  // when one is given), and then runs `command` (already quoted) in its place.
  std::string script(const std::string& token, const std::string& expires, const std::string& command,
                     const std::optional<std::string>& email = std::nullopt) const {
    return "export HOME=" + keyring_quoted(home().string()) + " XDG_RUNTIME_DIR=" + keyring_quoted(run_dir().string()) +
           " XDG_CACHE_HOME=" + keyring_quoted(cache_dir().string()) + "; " +
           "eval \"$(printf pw | gnome-keyring-daemon --daemonize --unlock --components=secrets)\" >/dev/null; " +
           wait_for_bus_name_step("org.freedesktop.secrets") + "; " + "printf %s " + keyring_quoted(token) +
           " | secret-tool store --label=t service app.nuvek.windows account nuvek_session_token && " + "printf %s " +
           keyring_quoted(expires) +
           " | secret-tool store --label=e service app.nuvek.windows "
           "account nuvek_session_expires && " +
           (email ? "printf %s " + keyring_quoted(*email) +
                        " | secret-tool store --label=m service app.nuvek.windows account nuvek_user_email && "
                  : std::string()) +
           "exec " + command;
  }

  // The program to start and its arguments: the session bus, which runs the script above. The bus starts no
  // service on demand and the script goes on only once the started keyring owns its name, so no call can make the
  // bus start a keyring of its own; the bus gets the private folders too, should anything be started with its
  // environment all the same.
  std::pair<std::string, std::vector<std::string>> launcher(
      const std::string& token, const std::string& expires, const std::string& command,
      const std::optional<std::string>& email = std::nullopt) const {
    return {"/usr/bin/env",
            {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + run_dir().string(),
             "XDG_CACHE_HOME=" + cache_dir().string(), "/usr/bin/dbus-run-session",
             "--config-file=" + bus_config_.string(), "--", "sh", "-c", script(token, expires, command, email)}};
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path bus_config_;
};

}  // namespace nuvek::test
