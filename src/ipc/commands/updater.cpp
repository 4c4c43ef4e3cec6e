#include "ipc/commands/updater.hpp"

#include "ipc/commands/commands.hpp"

#include "log/log.hpp"
#include "platform/autostart.hpp"
#include "updater/updater.hpp"

// updater_check, updater_install, autostart_get, autostart_set.
namespace nuvek::ipc {

TypeDescription describe_update_status_event(TypeCatalogue& catalogue) {
  auto definition = [](TypeCatalogue& c) {
    auto documented = [](TypeDescription type, std::string doc) {
      auto f = plain_field(std::move(type));
      f.documentation = std::move(doc);
      return f;
    };
    return named_record(
        {{"phase", documented(describe_text(c), " \"checking\" | \"upToDate\" | \"available\" | \"downloading\" | \"ready\"\n"
                                                " | \"installing\" | \"error\"")},
         {"version", documented(optional_of(describe_text(c)),
                                " Remote version, when known (available / downloading / ready).")},
         {"percent", documented(optional_of(primitive(PrimitiveKind::U8)),
                                " 0..=100 download progress, only meaningful while \"downloading\".")},
         {"error", plain_field(optional_of(describe_text(c)))}});
  };
  return catalogue.reference(
      std::string(updater::UpdateStatusEvent::kTypeIdentity), SourceLocation{"src/updater/updater.hpp", 1, 1}, {}, false,
      [definition](TypeCatalogue& c, NamedTypeEntry& e) {
        e.name = "UpdateStatusEvent";
        e.documentation = " Frontend-facing updater status. Mirrors the `ModelDownloadProgressEvent`\n typed-event pattern.";
        e.module_path = "nuvek_core::updater";
        e.definition = Box<TypeDescription>(definition(c));
      },
      [definition](TypeCatalogue& c, const GenericArguments&) { return definition(c); });
}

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
