/*
 * Builds the tray menu as a fresh snapshot of the workflows and translation settings. build_menu
 * assembles the entries around the two submenus and hands the result to the tray host, which
 * creates the platform menu. The current choice is shown by a check mark written into the item's
 * text, so a change appears only once the menu is built again. Item ids are the contract with
 * on_tray_menu_event, which picks its action from them.
 */
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "tray/tray_internal.hpp"

namespace nuvek::tray {

using platform::MenuEntry;
using platform::MenuItem;
using platform::MenuSeparator;
using platform::Submenu;

namespace {

MenuEntry item(std::string id, std::string text) { return MenuEntry{MenuItem{std::move(id), std::move(text)}}; }
MenuEntry separator() { return MenuEntry{MenuSeparator{}}; }

std::string marked(bool mark, std::string_view text) {
  return mark ? std::string(kCheckMark) + std::string(text) : std::string(text);
}

}  // namespace

std::optional<Submenu> build_workflow_submenu(const platform::AppHandle& app) {
  auto source = app.try_state<WorkflowMenuSource>();
  if (!source) return std::nullopt;
  auto workflows = source->load();
  if (!workflows) {
    log::warn(detail::kTarget, "tray: failed to load workflows: {}", workflows.error());
    return std::nullopt;
  }
  // A failed read of the active workflow costs only the check mark; the list is still offered.
  std::optional<std::string> active;
  if (auto id = source->active_id()) {
    active = std::move(*id);
  } else {
    log::warn(detail::kTarget, "tray: failed to get active workflow: {}", id.error());
  }
  Submenu sub{"workflow-submenu", "Workflow", true, {}};
  // The handler strips the "workflow:" prefix and passes the rest to set_active, so both places
  // must use the same prefix.
  for (const auto& w : *workflows)
    sub.entries.push_back(item("workflow:" + w.id, marked(active && *active == w.id, w.display_name)));
  sub.entries.push_back(separator());
  sub.entries.push_back(item("workflow:open", "Open Workflows\u2026"));
  return sub;
}

std::optional<Submenu> build_translate_submenu(const platform::AppHandle& app) {
  // Without a settings store these values stand, and "Off" carries the mark.
  bool enabled = false;
  std::string target(settings::keys::kTranslateTargetLanguage.fallback);
  if (auto settings = app.try_state<settings::Settings>()) {
    enabled = settings->get(settings::keys::kTranslateEnabled);
    target = settings->get(settings::keys::kTranslateTargetLanguage);
  }
  Submenu sub{"translate-submenu", "Translate", true, {}};
  sub.entries.push_back(item("translate:off", marked(!enabled, "Off")));
  sub.entries.push_back(separator());
  // A language is marked only while translation is on, so "Off" and a language are never marked
  // together. The code after "translate:" is what the handler stores as the target.
  for (const auto& row : kTranslateTargets)
    sub.entries.push_back(item("translate:" + std::string(row.code), marked(enabled && row.code == target, row.label)));
  return sub;
}

std::expected<std::shared_ptr<const platform::Menu>, std::string> build_menu(const platform::AppHandle& app) {
  platform::Menu menu;
  menu.entries.push_back(item("toggle", "Start/Stop Recording"));
  menu.entries.push_back(separator());
  auto translate = build_translate_submenu(app);
  // The separator is added along with its submenu, so leaving the submenu out does not put two
  // separators in a row.
  if (auto workflow = build_workflow_submenu(app)) {
    menu.entries.push_back(MenuEntry{std::move(*workflow)});
    menu.entries.push_back(separator());
  }
  if (translate) {
    menu.entries.push_back(MenuEntry{std::move(*translate)});
    menu.entries.push_back(separator());
  }
  menu.entries.push_back(item("open", "Open Nuvek"));
  menu.entries.push_back(item("check-updates", "Check for Updates\u2026"));
  menu.entries.push_back(separator());
  menu.entries.push_back(item("quit", "Quit"));
  return platform::tray_host(app)->create_menu(std::move(menu));
}

}  // namespace nuvek::tray
