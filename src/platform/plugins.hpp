// The shell's plug-ins as this machine provides them.
#pragma once

#include "platform/shell.hpp"

#include <thread>

namespace nuvek::platform {

// Single instance: the first process holds a lock file and listens on a Unix socket in the runtime folder; a
// later launch sends it its arguments and working folder, then ends with exit code 0 before anything else runs.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
  // `args` is this process's own argument list, handed to the first instance when this one is the second.
  SingleInstancePlugin(Callback callback, std::vector<std::string> args);
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  ShellResult initialize(const AppHandle& app) override;

 private:
  void serve(AppHandle app);

  Callback callback_;
  std::vector<std::string> args_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread listener_;
};

// Which link clicks of a page open in the system's handler instead of navigating: a primary-button click on a
// link that targets a new window, or made with Ctrl or Shift (and neither Alt nor the system key), whose scheme is
// http, https, mailto or tel.
struct LinkClick {
  std::string url;
  int button = 0;  // 0 = primary
  bool targets_new_window = false;
  bool ctrl = false, shift = false, alt = false, meta = false;
};
bool opener_intercepts(const LinkClick& click);
bool opener_scheme_allowed(std::string_view url);

// Opens addresses and folders with the desktop's default handler (xdg-open), arguments passed as a vector.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  ShellResult initialize(const AppHandle& app) override;
  // Refuses anything but http, https, mailto and tel addresses.
  static ShellResult open_url(std::string_view url);
  static ShellResult open_path(const std::filesystem::path& path);
};

// Plug-ins whose work arrives with later parts of the app; each records that it was installed.
class StandInPlugin final : public Plugin {
 public:
  explicit StandInPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  ShellResult initialize(const AppHandle& app) override;

 private:
  std::string name_;
};

}  // namespace nuvek::platform
