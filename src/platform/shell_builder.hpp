// What every shell's builder takes and does, whichever shell it is (the headless one of CI and servers, the
// desktop one): plug-ins, shared state registered before set-up, the invoke handler, the setup hook and the hooks
// run as soon as the application exists; then `run` with the packaged configuration, which returns the exit
// code. Start-up assembles a builder without knowing which one it has.
#pragma once

#include "platform/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::platform {

class ShellBuilderBase {
 public:
  virtual ~ShellBuilderBase();

  ShellBuilderBase& plugin(std::unique_ptr<Plugin> plugin);
  ShellBuilderBase& invoke_handler(InvokeHandler handler);
  template <class T>
  ShellBuilderBase& manage(std::shared_ptr<T> value) {
    early_state_.push_back([v = std::move(value)](const AppHandle& app) { app.manage(v); });
    return *this;
  }
  ShellBuilderBase& setup(SetupHook hook);
  // Called with the handle as soon as the application exists (before plug-ins), e.g. to attach event sinks.
  ShellBuilderBase& on_built(std::function<void(const AppHandle&)> hook);

  // Creates the windows, initialises the plug-ins in order, registers the shared state, then runs the event loop on
  // this thread with the setup hook as its first task. Returns the exit code when the loop ends; an error when a
  // plug-in or the setup hook fails (no window stays up then).
  virtual std::expected<int, std::string> run(AppConfig config) = 0;

 protected:
  // The steps both shells take once the application exists with its windows: the `on_built` hooks, the plug-ins
  // in order, then the shared state. An outcome when start-up ends here: a plug-in's error, or the exit code of a
  // run that a plug-in ended (a second instance that handed over).
  std::optional<std::expected<int, std::string>> start(const AppHandle& app, const ShellCore& core);
  // Posts the setup hook as the loop's first task; a failure stops the loop and is kept in `setup_error`.
  void post_setup(const AppHandle& app, ShellCore& core, std::optional<std::string>& setup_error);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_;
  SetupHook setup_;
  std::vector<std::function<void(const AppHandle&)>> early_state_;
  std::vector<std::function<void(const AppHandle&)>> on_built_;
};

}  // namespace nuvek::platform
