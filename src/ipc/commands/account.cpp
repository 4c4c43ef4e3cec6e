/*
 * Binds the account commands, whose bodies share one shape: gather arguments and services from the
 * context, await one operation, then turn its expected result into JSON or a failure reply. Only
 * the session query is synchronous, since it just snapshots what the manager holds. Both browser
 * commands run through one shared coroutine and differ in the provider alone. No state is kept
 * here except a fallback URL opener; the session belongs to the registered manager.
 */
#include "ipc/commands/commands.hpp"

#include "api/api.hpp"
#include "auth/signin.hpp"
#include "platform/url_opener.hpp"
#include "platform/linux/url_opener.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

// The account: who is signed in, signing in (e-mail and password, or through the browser with Google or Apple),
// the verification e-mail again, signing out; then the profile and the statistics, each one request to the
// service whose failure answers the service error's own text, unprefixed.
namespace nuvek::ipc {

namespace {

// The sign-in client start-up registered, over the same service address as every other client.
std::shared_ptr<auth::SignInService> sign_in_service(const CommandContext& c) {
  return c.service<auth::SignInService>("signin");
}

// An opener registered with the app wins over the system one, so a replacement must be registered
// before the first browser sign-in that should use it.
std::shared_ptr<platform::UrlOpener> url_opener(const CommandContext& c) {
  if (auto registered = c.app().try_state<platform::UrlOpener>()) return registered;
  // Built on the first call that finds no registered opener, then shared by later ones;
  // initialisation of a local static is thread-safe.
  static const auto system = std::make_shared<platform::SystemUrlOpener>();
  return system;
}

// Holds the context by reference across suspension, so the caller must await it while the context
// lives, as both browser commands do.
boost::asio::awaitable<CommandResult> browser_sign_in(CommandContext& c, auth::OAuthProvider provider) {
  auto manager = c.service<auth::AuthManager>("manager");
  auto settings = c.service<settings::Settings>("settings");
  auto service = sign_in_service(c);
  auto opener = url_opener(c);
  auth::SignInOptions options = service->options();
  // The options are this attempt's own copy, so setting the executor leaves the service's options
  // unchanged. The runtime is optional here: without one the executor stays as the service
  // supplied it, whereas e-mail sign-in refuses the request.
  if (auto rt = c.app().try_state<runtime::Runtime>()) options.blocking = rt->blocking_executor();
  auto signed_in = co_await auth::desktop_oauth_sign_in(*manager, *settings, *opener, provider, options);
  if (!signed_in) co_return fail(signed_in.error().text());
  co_return Json(auth::to_json(*signed_in));
}

}  // namespace

void bind_account_commands(CommandTable& table) {
  table.bind_sync("auth_current", [](CommandContext& c) -> CommandResult {
    auto manager = c.service<auth::AuthManager>("manager");
    return Json(auth::to_json(auth::session_snapshot(manager->session())));
  });
  // The gathering order decides which error is answered when several things are missing: with no
  // password and no runtime, the reply is about the password.
  table.bind_async("auth_sign_in_email", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto manager = c.service<auth::AuthManager>("manager");
    auto email = c.arg<std::string>("email");
    auto password = c.arg<std::string>("password");
    auto settings = c.service<settings::Settings>("settings");
    auto rt = c.service<runtime::Runtime>("runtime");
    auto service = sign_in_service(c);
    // The call receives references to the manager, settings and service; the shared pointers in
    // this coroutine's frame keep them alive until the await finishes.
    auto signing_in = auth::sign_in_email(*manager, *settings, *service, rt->blocking_executor(), std::move(email),
                                          std::move(password));
    auto signed_in = co_await std::move(signing_in);
    if (!signed_in) co_return fail(signed_in.error().text());
    co_return Json(auth::to_json(*signed_in));
  });
  table.bind_async("auth_resend_verification", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto email = c.arg<std::string>("email");
    auto rt = c.service<runtime::Runtime>("runtime");
    auto service = sign_in_service(c);
    auto sending = service->email_resend_verification(rt->blocking_executor(), std::move(email));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Json(nullptr);
  });
  table.bind_async("auth_sign_out", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto manager = c.service<auth::AuthManager>("manager");
    // The credential store blocks: the entries are deleted on the blocking pool.
    auto out_of = [manager] { return auth::sign_out(*manager); };
    // The callable owns a share of the manager, so it stays valid on the pool thread. With no
    // runtime registered the deletion runs inline instead of being refused.
    auto signing_out = runtime::on_blocking(c.app().try_state<runtime::Runtime>(), std::move(out_of));
    std::expected<void, auth::AuthCommandError> out = co_await std::move(signing_out);
    if (!out) co_return fail(out.error().text());
    co_return Json(nullptr);
  });
  table.bind_async("auth_sign_in_google", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    co_return co_await browser_sign_in(c, auth::OAuthProvider::Google);
  });
  table.bind_async("auth_sign_in_apple", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    co_return co_await browser_sign_in(c, auth::OAuthProvider::Apple);
  });
  table.bind_async("me_fetch", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto me = c.service<api::MeApi>("me");
    auto fetched = co_await me->fetch();
    if (!fetched) co_return fail(fetched.error().display());
    co_return api::to_json(*fetched);
  });
  table.bind_async("stats_fetch", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto period = c.arg<std::string>("period");
    auto stats = c.service<api::StatsApi>("stats");
    auto fetched = co_await stats->fetch(std::move(period));
    if (!fetched) co_return fail(fetched.error().display());
    co_return api::to_json(*fetched);
  });
  table.bind_async("stats_fetch_heatmap", [](CommandContext& c) -> boost::asio::awaitable<CommandResult> {
    auto months = c.arg<int32_t>("months");
    auto stats = c.service<api::StatsApi>("stats");
    auto fetched = co_await stats->fetch_heatmap(months);
    if (!fetched) co_return fail(fetched.error().display());
    co_return api::to_json(*fetched);
  });
}

}  // namespace nuvek::ipc
