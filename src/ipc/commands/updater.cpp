#include "ipc/commands/commands.hpp"

#include "updater/updater.hpp"

// updater_check, updater_install, autostart_get, autostart_set.
namespace nuvek::ipc {

void bind_updater_commands(CommandTable& table) {
  // Replies null once the run has ended, whatever it found; the outcome travels as status events.
  table.bind_async("updater_check", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    platform::AppHandle app = c.app();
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
}

}  // namespace nuvek::ipc
