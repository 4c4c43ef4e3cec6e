/*
 * Binds the commands for workflows, custom endpoints, tone styles, translation, the last run's
 * receipt and provider keys, one helper for each group. A handler gathers its services and
 * arguments, calls the workflows area and turns the outcome into a reply: a record, a text, null
 * or an error. Handlers that change tone styles, endpoints, keys or translate settings also pass
 * the app handle on, directly or wrapped in an emitter. The two commands that wait, the key test
 * and endpoint discovery, decode their arguments first and then hand them by value to a coroutine
 * of their own.
 */
#include "ipc/commands/commands.hpp"
#include "ipc/decode.hpp"

#include "db/db.hpp"
#include "domain/provider.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "workflows/custom_endpoints.hpp"
#include "workflows/keys.hpp"
#include "workflows/workflows.hpp"

// Workflows, tone styles, custom endpoints, provider keys, translate settings and last_run_receipt_get.
namespace nuvek::ipc {

namespace {

using workflows::ByokState;
using workflows::WorkflowsState;

// For operations without a result: null tells the caller that it succeeded. The error is copied
// because the parameter is a const reference.
CommandResult workflow_unit_or_error(const std::expected<void, std::string>& r) {
  if (!r) return fail(r.error());
  return Json(nullptr);
}

// The body of byok_test as a coroutine of its own, not a lambda: its frame owns the state and the arguments.
boost::asio::awaitable<CommandResult> run_key_test(std::shared_ptr<const ByokState> state, domain::ProviderId provider,
                                                   std::optional<std::string> candidate) {
  auto result = co_await workflows::byok_test_key(std::move(state), std::move(provider), std::move(candidate));
  if (!result) co_return fail(std::move(result.error()));
  co_return boundary::write(*result);
}

// In these rows the key state is gathered before the arguments are decoded, the reverse of the
// translate setter below.
void bind_key_commands(CommandTable& table) {
  table.bind_sync("byok_get_status", [](CommandContext& c) -> CommandResult {
    auto state = c.service<ByokState>("state");
    auto provider = c.arg<domain::ProviderId>("provider");
    auto has_key = workflows::byok_has_key(*state, provider);
    // A lookup that fails is an error reply. It must not be reported as a status of "no key",
    // which is what a successful lookup with the value false means.
    if (!has_key) return fail(std::move(has_key.error()));
    return boundary::write(workflows::ByokStatus{*has_key});
  });
  table.bind_sync("byok_set", [](CommandContext& c) -> CommandResult {
    auto state = c.service<ByokState>("state");
    auto provider = c.arg<domain::ProviderId>("provider");
    auto key = c.arg<std::string>("key");
    return workflow_unit_or_error(workflows::byok_store_key(*state, c.app(), provider, key));
  });
  table.bind_sync("byok_delete", [](CommandContext& c) -> CommandResult {
    auto state = c.service<ByokState>("state");
    auto provider = c.arg<domain::ProviderId>("provider");
    return workflow_unit_or_error(workflows::byok_delete_key(*state, c.app(), provider));
  });
  // This lambda is not a coroutine itself: it decodes everything while the context is at hand and
  // returns the awaitable. Once run_key_test is running it no longer needs the context, only the
  // values moved into it.
  table.bind_async("byok_test", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    std::shared_ptr<const ByokState> state = c.service<ByokState>("state");
    auto provider = c.arg<domain::ProviderId>("provider");
    // Without a candidate, an empty optional is passed on and the choice of key is left to
    // byok_test_key.
    auto candidate = c.optional_arg<std::string>("candidate");
    return run_key_test(std::move(state), std::move(provider), std::move(candidate));
  });
}

void bind_workflow_list_commands(CommandTable& table) {
  table.bind_sync("workflows_list", [](CommandContext& c) -> CommandResult {
    auto state = c.service<WorkflowsState>("state");
    auto all = workflows::workflows_list(*state);
    if (!all) return fail(std::move(all.error()));
    return boundary::write(*all);
  });
  table.bind_sync("workflows_save", [](CommandContext& c) -> CommandResult {
    auto state = c.service<WorkflowsState>("state");
    auto payload = c.arg<workflows::WorkflowPayload>("workflow");
    auto saved = workflows::workflows_save(*state, payload);
    if (!saved) return fail(std::move(saved.error()));
    // The reply is the record that the save returned, not the payload as sent, so the caller
    // should go on with the reply.
    return boundary::write(*saved);
  });
  table.bind_sync("workflows_delete", [](CommandContext& c) -> CommandResult {
    auto state = c.service<WorkflowsState>("state");
    auto id = c.arg<std::string>("id");
    return workflow_unit_or_error(workflows::workflows_delete(*state, id));
  });
  table.bind_sync("workflows_get_active", [](CommandContext& c) -> CommandResult {
    auto state = c.service<WorkflowsState>("state");
    // Two levels again: an error means the id could not be read, while a successful read may still
    // hold no id. optional_json deals with the second case.
    auto id = workflows::workflows_get_active(*state);
    if (!id) return fail(std::move(id.error()));
    return optional_json(*id);
  });
  table.bind_sync("workflows_set_active", [](CommandContext& c) -> CommandResult {
    auto state = c.service<WorkflowsState>("state");
    auto id = c.arg<std::string>("id");
    return workflow_unit_or_error(workflows::workflows_set_active(*state, id));
  });
}

void bind_tone_style_commands(CommandTable& table) {
  table.bind_sync("tone_styles_list", [](CommandContext& c) -> CommandResult {
    auto store = c.service<workflows::ToneStyleStore>("store");
    return boundary::write(workflows::tone_styles_list(*store));
  });
  table.bind_sync("tone_styles_save", [](CommandContext& c) -> CommandResult {
    auto store = c.service<workflows::ToneStyleStore>("store");
    auto dto = c.arg<workflows::ToneStyleDto>("dto");
    // The emitter is a temporary around the app handle, made for this one call; the reply is the
    // id that the save returned.
    auto id = workflows::tone_styles_save(*store, workflows::ShellEmitter(c.app()), dto);
    if (!id) return fail(std::move(id.error()));
    return Json(*id);
  });
  table.bind_sync("tone_styles_delete", [](CommandContext& c) -> CommandResult {
    auto store = c.service<workflows::ToneStyleStore>("store");
    auto id = c.arg<std::string>("id");
    workflows::tone_styles_delete(*store, workflows::ShellEmitter(c.app()), id);
    return Json(nullptr);
  });
}

// The run's extra certificate authority, as set-up registered it; none registered, the system's roots only.
std::optional<std::string> run_ca_file(const CommandContext& c) {
  if (auto trust = c.app().try_state<net::RunTrust>()) return trust->ca_file;
  return std::nullopt;
}

// The body of custom_endpoints_discover as a coroutine of its own: its frame owns the arguments.
boost::asio::awaitable<CommandResult> run_discovery(std::string url, std::optional<std::string> api_key,
                                                    std::optional<std::string> ca_file,
                                                    std::shared_ptr<runtime::Runtime> rt) {
  // Without a runtime there is no blocking pool and discovery cannot start. The address is parsed
  // all the same, so a malformed one gets the refusal text and a well-formed one the general
  // failure text.
  if (!rt) {
    co_return fail(
        std::string(workflows::parse_endpoint_url(url) ? workflows::kDiscoveryFailed : workflows::kEndpointUrlRefused));
  }
  // The executor comes from rt, which is a parameter of this coroutine and so stays held in its
  // frame until the discovery has finished.
  workflows::EndpointDiscovery how{.blocking = rt->blocking_executor(), .ca_file = std::move(ca_file)};
  auto ids = co_await workflows::custom_endpoints_discover(std::move(url), std::move(api_key), std::move(how));
  if (!ids) co_return fail(std::move(ids.error()));
  co_return Json(*ids);
}

// Endpoint records live in the database and their keys in the keychain, so saving and deleting
// gather both stores, while listing needs only the database.
void bind_custom_endpoint_commands(CommandTable& table) {
  table.bind_sync("custom_endpoints_list", [](CommandContext& c) -> CommandResult {
    auto database = c.service<db::Db>("db");
    return boundary::write(workflows::custom_endpoints_list(*database));
  });
  table.bind_sync("custom_endpoints_save", [](CommandContext& c) -> CommandResult {
    auto database = c.service<db::Db>("db");
    auto keys = c.service<workflows::KeychainStore>("keychain");
    // Braced initialisers are evaluated from left to right, so the arguments are decoded in the
    // order written. The address and model id are required; label and key may be missing and then
    // stay empty optionals.
    workflows::CustomEndpointSave save{.url = c.arg<std::string>("url"),
                                       .model_id = c.arg<std::string>("modelId"),
                                       .label = c.optional_arg<std::string>("label"),
                                       .api_key = c.optional_arg<std::string>("apiKey")};
    auto url = workflows::custom_endpoints_save(*database, *keys, workflows::ShellEmitter(c.app()), save);
    if (!url) return fail(std::move(url.error()));
    // Replies the address as the save returned it, which callers should prefer to the text they
    // sent.
    return Json(*url);
  });
  table.bind_sync("custom_endpoints_delete", [](CommandContext& c) -> CommandResult {
    auto database = c.service<db::Db>("db");
    auto keys = c.service<workflows::KeychainStore>("keychain");
    auto url = c.arg<std::string>("url");
    return workflow_unit_or_error(
        workflows::custom_endpoints_delete(*database, *keys, workflows::ShellEmitter(c.app()), url));
  });
  // As with the key test, arguments are decoded here and moved into the coroutine. A missing
  // runtime is passed on as null and handled there.
  table.bind_async("custom_endpoints_discover", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto url = c.arg<std::string>("url");
    auto api_key = c.optional_arg<std::string>("apiKey");
    // Neither is a service of the row: the run's trust and its blocking pool are read, not gathered.
    return run_discovery(std::move(url), std::move(api_key), run_ca_file(c), c.app().try_state<runtime::Runtime>());
  });
}

void bind_receipt_commands(CommandTable& table) {
  table.bind_sync("last_run_receipt_get", [](CommandContext& c) -> CommandResult {
    auto store = c.service<workflows::LastRunReceiptStore>("store");
    auto receipt = store->get();
    // Having no receipt is a normal state, answered with null and not with an error.
    if (!receipt) return Json(nullptr);
    return boundary::write(*receipt);
  });
}

void bind_translate_commands(CommandTable& table) {
  table.bind_sync("translate_settings_get", [](CommandContext& c) -> CommandResult {
    auto settings = c.service<settings::Settings>("settings");
    return boundary::write(workflows::translate_settings_get(*settings));
  });
  table.bind_sync("translate_settings_set", [](CommandContext& c) -> CommandResult {
    auto value = c.arg<workflows::TranslateSettings>("value");
    auto settings = c.service<settings::Settings>("settings");
    // Stays an empty function unless a hook is registered and its own rebuild is set; both are
    // checked, since calling an empty std::function throws.
    std::function<std::expected<void, std::string>()> rebuild;
    if (auto hook = c.app().try_state<workflows::TrayRebuildHook>(); hook && hook->rebuild) {
      // Hook and app handle are captured by value, because the function is moved into the effects
      // and called from there, outside this block.
      rebuild = [hook, app = c.app()] { return hook->rebuild(app); };
    }
    // The effects bundle the store, the app handle and the rebuild step, so translate_settings_set
    // needs only them and the new value.
    auto effects = workflows::translate_settings_effects(*settings, c.app(), std::move(rebuild));
    return workflow_unit_or_error(workflows::translate_settings_set(effects, value));
  });
}

}  // namespace

// The groups share no command name and no state while binding, so their order here does not
// matter. A new group must be added to this list to be reachable.
void bind_workflow_commands(CommandTable& table) {
  bind_workflow_list_commands(table);
  bind_custom_endpoint_commands(table);
  bind_tone_style_commands(table);
  bind_translate_commands(table);
  bind_receipt_commands(table);
  bind_key_commands(table);
}

}  // namespace nuvek::ipc
