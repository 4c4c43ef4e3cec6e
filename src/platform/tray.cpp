// The tray's menus as the page and the tests see them.
#include "platform/tray.hpp"

namespace nuvek::platform {

namespace {

Json entry_to_json(const MenuEntry& entry) {
  if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
    Json j = Json{{"kind", "item"}, {"id", item->id}, {"text", item->text}, {"enabled", item->enabled}};
    if (item->checked) j["checked"] = *item->checked;
    if (item->accelerator) j["accelerator"] = *item->accelerator;
    return j;
  }
  if (std::holds_alternative<MenuSeparator>(entry.value)) return Json{{"kind", "separator"}};
  const auto& sub = std::get<Submenu>(entry.value);
  Json entries = Json::array();
  for (const auto& e : sub.entries) entries.push_back(entry_to_json(e));
  return Json{
      {"kind", "submenu"}, {"id", sub.id}, {"title", sub.title}, {"enabled", sub.enabled}, {"entries", entries}};
}

const MenuItem* find_in(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const auto& e : entries) {
    if (const auto* item = std::get_if<MenuItem>(&e.value); item && item->id == id) return item;
    if (const auto* sub = std::get_if<Submenu>(&e.value))
      if (const auto* found = find_in(sub->entries, id)) return found;
  }
  return nullptr;
}

}  // namespace

Json menu_to_json(const Menu& menu) {
  Json out = Json::array();
  for (const auto& e : menu.entries) out.push_back(entry_to_json(e));
  return out;
}

const MenuItem* find_menu_item(const Menu& menu, std::string_view id) { return find_in(menu.entries, id); }

}  // namespace nuvek::platform
