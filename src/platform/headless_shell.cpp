#include "platform/headless_shell.hpp"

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

class ShellCore {
 public:
  AppConfig config;
  AppPaths paths;
  StateRegistry state;
  asio::io_context loop;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;  // fixed once built
  InvokeHandler invoke;
  std::mutex sinks_mutex;
  std::vector<EventSink> sinks;
  std::vector<std::pair<std::string, EventListener>> listeners;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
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
  record("set_backdrop", Json{{"kind", kind},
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

// ---- the application handle ---------------------------------------------------------------------------------

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : core_->windows) out.push_back(w);
  return out;
}

ShellResult AppHandle::emit(std::string_view event, const Json& payload) const {
  bool legal = true;
  for (char c : event) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    legal = legal && ok;
  }
  if (!legal) return std::unexpected("illegal event name: " + std::string(event));
  std::vector<EventSink> sinks;
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(core_->sinks_mutex);
    sinks = core_->sinks;
    for (const auto& [name, listener] : core_->listeners)
      if (name == event) listeners.push_back(listener);
  }
  log::trace(kShellTarget, "emit {}", event);
  for (const auto& sink : sinks) sink(event, payload);
  for (const auto& listener : listeners) listener(*this, payload);
  return {};
}

void AppHandle::add_event_sink(EventSink sink) const {
  std::lock_guard lock(core_->sinks_mutex);
  core_->sinks.push_back(std::move(sink));
}

void AppHandle::listen(std::string event, EventListener listener) const {
  std::lock_guard lock(core_->sinks_mutex);
  core_->listeners.emplace_back(std::move(event), std::move(listener));
}

void AppHandle::run_on_main_thread(std::function<void()> task) const { asio::post(core_->loop, std::move(task)); }

void AppHandle::invoke(Invocation invocation) const {
  asio::post(core_->loop, [core = core_, inv = std::move(invocation)]() mutable {
    if (core->invoke) {
      core->invoke(AppHandle(core), std::move(inv));
    } else if (inv.respond) {
      inv.respond(std::unexpected(Json("Command " + inv.command + " not found")));
    }
  });
}

void AppHandle::exit(int code) const {
  core_->exit_code = code;
  core_->exit_requested = true;
  core_->loop.stop();
}

StateRegistry& AppHandle::state() const { return core_->state; }
const AppConfig& AppHandle::config() const { return core_->config; }
const AppPaths& AppHandle::paths() const { return core_->paths; }

// ---- building and running -----------------------------------------------------------------------------------

ShellBuilder::ShellBuilder(HeadlessOptions options) : options_(std::move(options)) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::on_built(std::function<void(const AppHandle&)> hook) {
  on_built_.push_back(std::move(hook));
  return *this;
}

std::expected<int, std::string> ShellBuilder::run(AppConfig config) {
  auto core = std::make_shared<ShellCore>();
  core->paths = options_.paths;
  core->invoke = std::move(invoke_);
  Monitor monitor = options_.monitor.value_or(Monitor{});
  for (const auto& wc : config.windows) {
    if (!core->windows.emplace(wc.label, std::make_shared<HeadlessWindow>(wc, monitor)).second)
      return std::unexpected("window label `" + wc.label + "` defined twice");
    if (!options_.monitor) core->windows[wc.label]->set_monitor(std::nullopt);
  }
  core->config = std::move(config);
  AppHandle app(core);
  for (auto& hook : on_built_) hook(app);

  for (auto& p : plugins_) {
    if (auto r = p->initialize(app); !r) return std::unexpected("plugin " + std::string(p->name()) + ": " + r.error());
    if (core->exit_requested) return core->exit_code.load();  // e.g. a second instance handed over and ends
  }
  for (auto& add : early_state_) add(app);

  std::optional<asio::signal_set> signals;
  if (options_.handle_signals) {
    signals.emplace(core->loop, SIGINT, SIGTERM);
    signals->async_wait([app](const boost::system::error_code& ec, int signo) {
      if (ec) return;
      log::info(kShellTarget, "signal {} received, shutting down", signo);
      app.exit(0);
    });
  }

  std::string setup_error;
  bool setup_failed = false;
  asio::post(core->loop, [&] {
    if (!setup_) return;
    if (auto r = setup_(app); !r) {
      setup_failed = true;
      setup_error = r.error();
      core->loop.stop();
    }
  });
  auto guard = asio::make_work_guard(core->loop);
  core->loop.run();
  if (signals) signals->cancel();
  if (setup_failed) {
    for (auto& [label, w] : core->windows) (void)w->hide();
    return std::unexpected(setup_error);
  }
  return core->exit_code.load();
}

}  // namespace nuvek::platform
