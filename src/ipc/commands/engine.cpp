/*
 * Binds the engine's commands into the dispatcher's table. Each handler gathers the engine service
 * when it is called and hands it to the engine area: the state is answered at once as JSON, while
 * start and stop are awaited and reply null or the error.
 */
#include "ipc/commands/commands.hpp"

#include "engine/engine.hpp"

// engine_state, engine_start, engine_stop.
namespace nuvek::ipc {

void bind_engine_commands(CommandTable& table) {
  table.bind_sync("engine_state", [](CommandContext& c) -> CommandResult {
    auto engine = c.service<engine::EngineHandle>("engine");
    return Json(engine::engine_state(*engine));
  });
  table.bind_async("engine_start", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    // The handle is a local of the coroutine, so its frame keeps it until the awaited start has
    // finished.
    auto engine = c.service<engine::EngineHandle>("engine");
    auto done = co_await engine::engine_start(*engine);
    if (!done) co_return fail(done.error());
    co_return Json(nullptr);
  });
  table.bind_async("engine_stop", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto engine = c.service<engine::EngineHandle>("engine");
    auto done = co_await engine::engine_stop(*engine);
    if (!done) co_return fail(done.error());
    co_return Json(nullptr);
  });
}

}  // namespace nuvek::ipc
