/*
 * Binds one synchronous command that sets the caller's name and the build milestone into a
 * greeting: "Ana" gives "Hello, Ana, from Nuvek (...)!".
 */
#include "ipc/commands/greet_internal.hpp"

#include "ipc/commands/commands.hpp"

namespace nuvek::ipc {

void bind_greet_commands(CommandTable& table) {
  table.bind_sync("greet", [](CommandContext& c) -> CommandResult {
    auto name = c.arg<std::string>("name");
    return boundary::write(GreetResponse{"Hello, " + name + ", from Nuvek (" + std::string(kBuildMilestone) + ")!"});
  });
}

}  // namespace nuvek::ipc
