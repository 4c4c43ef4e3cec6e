#include "ipc/commands/commands.hpp"
#include "ipc/json_forms.hpp"

#include "domain/provider.hpp"
#include "workflows/keys.hpp"

// Workflows, tone styles, custom endpoints, provider keys, models_catalog and last_run_receipt_get.
namespace nuvek::ipc {

// A provider as the page sends it: "OpenAI", or {"CustomOpenAICompat": url}.
template <>
struct ArgDecoder<domain::ProviderId> {
  static std::expected<domain::ProviderId, std::string> decode(const Json& v) {
    return domain::provider_from_json(nlohmann::json(v));
  }
};

namespace {

using workflows::ByokState;

CommandResult unit_or_error(const std::expected<void, std::string>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

Json test_result_json(const workflows::ByokTestResult& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["message"] = optional_json(r.message);
  return out;
}

// The body of byok_test as a coroutine of its own, not a lambda: its frame owns the state and the arguments.
boost::asio::awaitable<CommandResult> run_key_test(std::shared_ptr<const ByokState> state, domain::ProviderId provider,
                                                   std::optional<std::string> candidate) {
  auto result = co_await workflows::byok_test_key(std::move(state), std::move(provider), std::move(candidate));
  if (!result) co_return fail(std::move(result.error()));
  co_return test_result_json(*result);
}

void bind_key_commands(CommandTable& table) {
  table.bind_sync("byok_get_status", [](CommandContext& c) -> CommandResult {
    auto provider = c.arg<domain::ProviderId>("provider");
    auto state = c.service<ByokState>("state");
    auto has_key = workflows::byok_has_key(*state, provider);
    if (!has_key) return fail(std::move(has_key.error()));
    Json out = Json::object();
    out["has_key"] = *has_key;
    return out;
  });
  table.bind_sync("byok_set", [](CommandContext& c) -> CommandResult {
    auto provider = c.arg<domain::ProviderId>("provider");
    auto key = c.arg<std::string>("key");
    auto state = c.service<ByokState>("state");
    return unit_or_error(workflows::byok_store_key(*state, c.app(), provider, key));
  });
  table.bind_sync("byok_delete", [](CommandContext& c) -> CommandResult {
    auto provider = c.arg<domain::ProviderId>("provider");
    auto state = c.service<ByokState>("state");
    return unit_or_error(workflows::byok_delete_key(*state, c.app(), provider));
  });
  table.bind_async("byok_test", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto provider = c.arg<domain::ProviderId>("provider");
    auto candidate = c.optional_arg<std::string>("candidate");
    std::shared_ptr<const ByokState> state = c.service<ByokState>("state");
    return run_key_test(std::move(state), std::move(provider), std::move(candidate));
  });
}

}  // namespace

void bind_workflow_commands(CommandTable& table) { bind_key_commands(table); }

}  // namespace nuvek::ipc
