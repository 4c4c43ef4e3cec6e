#include "platform/headless/shell.hpp"

#include "platform/shell_core_internal.hpp"

#include "log/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <map>

namespace nuvek::platform {

namespace asio = boost::asio;
constexpr std::string_view kShellTarget = "nuvek_core::shell";

// The headless loop: an io_context on the thread that runs the shell.
class HeadlessLoop final : public ShellLoop {
 public:
  void post(std::function<void()> task) override { asio::post(context, std::move(task)); }
  void stop() override { context.stop(); }
  asio::io_context context;
};

// ---- windows ------------------------------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(WindowConfig config, Monitor monitor)
    : config_(std::move(config)), monitor_(monitor), visible_(config_.visible) {
  size_ = {static_cast<uint32_t>(config_.width * monitor.scale_factor),
           static_cast<uint32_t>(config_.height * monitor.scale_factor)};
  focused_ = config_.visible && config_.focus;
}

void HeadlessWindow::record(std::string op, Json detail) {
  log::debug(kShellTarget, "window {} {} {}", config_.label, op, detail.dump());
  requests_.push_back({std::move(op), std::move(detail), std::chrono::steady_clock::now()});
}

ShellResult HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  record("show", nullptr);
  return {};
}

ShellResult HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  focused_ = false;
  record("hide", nullptr);
  return {};
}

ShellResult HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  record("set_focus", nullptr);
  if (visible_ && !minimized_ && config_.focusable) focused_ = true;
  return {};
}

ShellResult HeadlessWindow::set_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  record("set_position", Json{{"x", position.x}, {"y", position.y}});
  return {};
}

ShellResult HeadlessWindow::set_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  size_ = size;
  record("set_size", Json{{"width", size.width}, {"height", size.height}});
  return {};
}

ShellResult HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard lock(mutex_);
  record("set_ignore_cursor_events", Json{{"ignore", ignore}});
  return {};
}

ShellResult HeadlessWindow::set_backdrop(std::string_view kind, BackdropTint tint) {
  std::lock_guard lock(mutex_);
  record("set_backdrop",
         Json{{"kind", kind},
              {"tint", {{"red", tint.red}, {"green", tint.green}, {"blue", tint.blue}, {"alpha", tint.alpha}}}});
  return {};
}

std::expected<bool, std::string> HeadlessWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
std::expected<bool, std::string> HeadlessWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
std::expected<double, std::string> HeadlessWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  return monitor_ ? monitor_->scale_factor : 1.0;
}
std::expected<std::optional<Monitor>, std::string> HeadlessWindow::current_monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}
std::expected<std::optional<Monitor>, std::string> HeadlessWindow::primary_monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

std::vector<WindowRequest> HeadlessWindow::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
PhysicalPosition HeadlessWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}
PhysicalSize HeadlessWindow::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}
void HeadlessWindow::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  minimized_ = minimized;
  if (minimized) focused_ = false;
}
void HeadlessWindow::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}
void HeadlessWindow::set_visible_for_test(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
  if (!visible) focused_ = false;
}

// ---- building and running -----------------------------------------------------------------------------------

ShellBuilder::ShellBuilder(HeadlessOptions options) : options_(std::move(options)) {}
ShellBuilder::~ShellBuilder() = default;

std::expected<int, std::string> ShellBuilder::run(AppConfig config) {
  auto core = std::make_shared<ShellCore>();
  auto owned_loop = std::make_unique<HeadlessLoop>();
  asio::io_context& loop = owned_loop->context;
  core->loop = std::move(owned_loop);
  core->paths = options_.paths;
  core->invoke = std::move(invoke_);
  Monitor monitor = options_.monitor.value_or(Monitor{});
  for (const auto& wc : config.windows) {
    auto window = std::make_shared<HeadlessWindow>(wc, monitor);
    if (!options_.monitor) window->set_monitor(std::nullopt);
    if (!core->windows.emplace(wc.label, std::move(window)).second)
      return std::unexpected("window label `" + wc.label + "` defined twice");
  }
  core->config = std::move(config);
  AppHandle app(core);
  if (auto ended = start(app, *core)) return *ended;

  std::optional<asio::signal_set> signals;
  if (options_.handle_signals) {
    signals.emplace(loop, SIGINT, SIGTERM);
    signals->async_wait([app](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      log::info(kShellTarget, "signal {} received, shutting down", signo);
      app.exit(0);
    });
  }

  std::optional<std::string> setup_error;
  post_setup(app, *core, setup_error);
  auto guard = asio::make_work_guard(loop);
  loop.run();
  if (signals) signals->cancel();
  if (setup_error) {
    for (auto& [label, w] : core->windows) (void)w->hide();
    return std::unexpected(*setup_error);
  }
  return core->exit_code.load();
}

}  // namespace nuvek::platform
