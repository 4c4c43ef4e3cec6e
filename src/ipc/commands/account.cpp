#include "ipc/commands/commands.hpp"

#include "api/api.hpp"

// me_fetch, stats_fetch, stats_fetch_heatmap. Each is one request to the service; a failure answers the
// service error's own text, unprefixed. (auth_current and the sign-in and sign-out rows arrive with sign-in.)
namespace nuvek::ipc {

void bind_account_commands(CommandTable& table) {
  table.bind_async("me_fetch", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto me = c.service<api::MeApi>("me");
    auto fetched = co_await me->fetch();
    if (!fetched) co_return fail(fetched.error().display());
    co_return api::to_json(*fetched);
  });
  table.bind_async("stats_fetch", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto stats = c.service<api::StatsApi>("stats");
    auto period = c.arg<std::string>("period");
    auto fetched = co_await stats->fetch(std::move(period));
    if (!fetched) co_return fail(fetched.error().display());
    co_return api::to_json(*fetched);
  });
  table.bind_async("stats_fetch_heatmap", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto stats = c.service<api::StatsApi>("stats");
    auto months = c.arg<int32_t>("months");
    auto fetched = co_await stats->fetch_heatmap(months);
    if (!fetched) co_return fail(fetched.error().display());
    co_return api::to_json(*fetched);
  });
}

}  // namespace nuvek::ipc
