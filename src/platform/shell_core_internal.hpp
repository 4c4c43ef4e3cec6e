// The application behind `AppHandle`, the same for every shell of ours: the configuration, the paths, the shared
// services, the windows by label, the invoke handler, the event sinks and listeners, and the two operations of
// the shell's event loop. Each shell brings its own loop and its own windows; everything else is this.
#pragma once

#include "platform/shell.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nuvek::platform {

// The shell's event loop on the main thread, as the application uses it. Both calls are safe from any thread.
class ShellLoop {
 public:
  virtual ~ShellLoop() = default;
  // Runs `task` on the main thread, inside the loop, after every task posted before it.
  virtual void post(std::function<void()> task) = 0;
  // Ends the loop.
  virtual void stop() = 0;
};

class ShellCore {
 public:
  AppConfig config;
  AppPaths paths;
  StateRegistry state;
  std::unique_ptr<ShellLoop> loop;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;  // fixed once built
  InvokeHandler invoke;
  std::mutex sinks_mutex;
  std::vector<EventSink> sinks;
  std::vector<std::pair<std::string, EventListener>> listeners;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
};

}  // namespace nuvek::platform
