// A running headless shell whose invoke handler is a dispatcher over a table the test binds; requests go in as a
// page would send them and their replies are collected.
#pragma once

#include "ipc/dispatch.hpp"
#include "platform/headless/shell.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nuvek::ipc::test {

class RunningShell {
 public:
  explicit RunningShell(std::shared_ptr<const CommandTable> table,
                        std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(
                            runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}),
                        std::function<void(const platform::AppHandle&)> before = {})
      : runtime_(std::move(runtime)) {
    platform::HeadlessOptions options;
    options.handle_signals = false;
    builder_ = std::make_unique<platform::ShellBuilder>(options);
    builder_->invoke_handler(Dispatcher(std::move(table), runtime_).invoke_handler());
    builder_->setup([this, before](const platform::AppHandle& app) -> std::expected<void, std::string> {
      if (before) before(app);
      // As in the product, the commands find the runtime among the services (a test's own one stays first).
      app.manage(runtime_);
      app_.set_value(app);
      return {};
    });
// g++ 12 at -O3 takes the destruction of the empty configuration's strings, once the shell has run, for reads of
// uninitialised memory (a false alarm inside the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    thread_ = std::thread([this] { code_ = builder_->run(platform::AppConfig{}); });
#pragma GCC diagnostic pop
    app_handle_.emplace(app_.get_future().get());
  }
  ~RunningShell() {
    app().exit(0);
    thread_.join();
    runtime_->shutdown();
  }

  const platform::AppHandle& app() const { return *app_handle_; }
  runtime::Runtime& runtime() { return *runtime_; }

  // Sends one request and waits for its reply.
  CommandResult call(std::string command, Json args = Json::object()) {
    auto reply = std::make_shared<std::promise<CommandResult>>();
    auto future = reply->get_future();
    send(std::move(command), std::move(args), [reply](CommandResult r) { reply->set_value(std::move(r)); });
    return future.get();
  }
  void send(std::string command, Json args, std::function<void(CommandResult)> respond) {
    app().invoke(platform::Invocation{std::move(command), std::move(args), "main", std::move(respond)});
  }

 private:
  std::shared_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<platform::ShellBuilder> builder_;
  std::promise<platform::AppHandle> app_;
  std::optional<platform::AppHandle> app_handle_;
  std::thread thread_;
  std::expected<int, std::string> code_ = 0;
};

}  // namespace nuvek::ipc::test
