#include "platform/shell_builder.hpp"
#include "platform/shell_core_internal.hpp"

#include "log/log.hpp"

namespace nuvek::platform {
namespace {
constexpr std::string_view kShellCoreTarget = "nuvek_core::shell";
}  // namespace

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
  log::trace(kShellCoreTarget, "emit {}", event);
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

void AppHandle::run_on_main_thread(std::function<void()> task) const { core_->loop->post(std::move(task)); }

void AppHandle::invoke(Invocation invocation) const {
  core_->loop->post([core = core_, inv = std::move(invocation)]() mutable {
    if (core->invoke) {
      core->invoke(AppHandle(core), std::move(inv));
    } else if (inv.respond) {
      inv.respond(std::unexpected(Json("Command " + inv.command + " not found")));
    }
  });
}

std::string reply_text(const std::expected<Json, Json>& result, const Json& head) {
  Json reply = head.is_object() ? head : Json::object();
  try {
    reply[result ? "ok" : "error"] = result ? *result : result.error();
    return reply.dump();
  } catch (const Json::exception& e) {
    Json refused = head.is_object() ? head : Json::object();
    refused["error"] = e.what();
    return refused.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void AppHandle::exit(int code) const {
  core_->exit_code = code;
  core_->exit_requested = true;
  core_->loop->stop();
}

StateRegistry& AppHandle::state() const { return core_->state; }
const AppConfig& AppHandle::config() const { return core_->config; }
const AppPaths& AppHandle::paths() const { return core_->paths; }

// ---- what every builder does --------------------------------------------------------------------------------

ShellBuilderBase::~ShellBuilderBase() = default;

ShellBuilderBase& ShellBuilderBase::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
ShellBuilderBase& ShellBuilderBase::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
ShellBuilderBase& ShellBuilderBase::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilderBase& ShellBuilderBase::on_built(std::function<void(const AppHandle&)> hook) {
  on_built_.push_back(std::move(hook));
  return *this;
}

std::optional<std::expected<int, std::string>> ShellBuilderBase::start(const AppHandle& app, const ShellCore& core) {
  for (auto& hook : on_built_) hook(app);
  for (auto& p : plugins_) {
    if (auto r = p->initialize(app); !r)
      return std::expected<int, std::string>(std::unexpected("plugin " + std::string(p->name()) + ": " + r.error()));
    if (core.exit_requested) return core.exit_code.load();  // e.g. a second instance handed over and ends
  }
  for (auto& add : early_state_) add(app);
  return std::nullopt;
}

void ShellBuilderBase::post_setup(const AppHandle& app, ShellCore& core, std::optional<std::string>& setup_error) {
  core.loop->post([this, app, &core, &setup_error] {
    if (!setup_) return;
    if (auto r = setup_(app); !r) {
      setup_error = r.error();
      core.loop->stop();
    }
  });
}

}  // namespace nuvek::platform
