#include "ipc/commands/commands.hpp"

#include "log/log.hpp"
#include "platform/autostart.hpp"
#include "updater/updater.hpp"

// updater_check, updater_install, autostart_get, autostart_set.
namespace nuvek::ipc {

void bind_updater_commands(CommandTable& table) {
  // Replies null once the run has ended, whatever it found; the outcome travels as status events.
  table.bind_async("updater_check", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    platform::WeakAppHandle app = c.app();
    co_await updater::run_update_check(app);
    co_return Json(nullptr);
  });
  table.bind_async("updater_install", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto pending = c.service<updater::PendingUpdate>("pending");
    platform::AppHandle app = c.app();
    auto installed = co_await updater::updater_install(app, pending);
    if (!installed) co_return fail(installed.error());
    co_return Json(nullptr);
  });

  // Start at login: one plug-in call each; the entry itself is the only record of the setting.
  table.bind_sync("autostart_get", [](CommandContext& c) -> CommandResult {
    auto autostart = c.service<platform::AutostartPlugin>("autostart");
    auto enabled = autostart->is_enabled();
    if (enabled) return Json(*enabled);
    auto text = "autostart_get failed: " + enabled.error();
    log::warn("nuvek_core::ipc::autostart", text);
    return fail(std::move(text));
  });
  table.bind_sync("autostart_set", [](CommandContext& c) -> CommandResult {
    auto enabled = c.arg<bool>("enabled");
    auto autostart = c.service<platform::AutostartPlugin>("autostart");
    auto done = enabled ? autostart->enable() : autostart->disable();
    if (done) return Json(nullptr);
    auto text = std::string("autostart_set(") + (enabled ? "true" : "false") + ") failed: " + done.error();
    log::warn("nuvek_core::ipc::autostart", text);
    return fail(std::move(text));
  });
}

}  // namespace nuvek::ipc
