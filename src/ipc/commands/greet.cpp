#include "ipc/commands/commands.hpp"

namespace nuvek::ipc {

void bind_greet_commands(CommandTable& table) {
  table.bind_sync("greet", [](CommandContext& c) -> CommandResult {
    auto name = c.arg<std::string>("name");
    std::string message = "Hello, " + name + ", from Nuvek (" + std::string(kBuildMilestone) + ")!";
    return Json{{"message", std::move(message)}};  // GreetResponse
  });
}

}  // namespace nuvek::ipc
