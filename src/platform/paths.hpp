// Where the app keeps its files on this machine: settings under $XDG_CONFIG_HOME/nuvek, data (database, models,
// logs) under $XDG_DATA_HOME/nuvek, sockets and runtime logs under $XDG_RUNTIME_DIR/nuvek (or a private folder
// in the user's home when the session has no runtime folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nuvek::platform {

struct AppPaths {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path runtime_dir;

  // From the XDG variables, with their usual fallbacks under $HOME.
  static AppPaths from_env();
  // Everything under one folder (the command bridge's --data-dir, tests).
  static AppPaths under(const std::filesystem::path& root);
};

// Creates `dir` (and its parents) when missing and makes sure it is a folder of this user with mode 0700.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace nuvek::platform
