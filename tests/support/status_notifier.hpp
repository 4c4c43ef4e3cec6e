// The panel's side of the tray for tests: a StatusNotifierWatcher stand-in on a test's private session bus, which
// records the items that register, reads an item's menu through its dbusmenu interface and clicks its entries,
// as a panel would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::test {

struct DbusMenuNode {
  int32_t id = 0;
  std::string type;   // "standard" or "separator"
  std::string label;  // as a panel shows it (the mnemonic marks resolved)
  bool enabled = true;
  bool visible = true;
  bool submenu = false;  // "children-display" is "submenu"
  std::vector<DbusMenuNode> children;
};

class StatusNotifierWatcher {
 public:
  // Connects to the bus and takes the watcher's name; serves on a thread of its own.
  explicit StatusNotifierWatcher(const std::string& bus_address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;

  bool ok() const;
  // The items registered so far, each as "bus-name" + "object-path".
  std::vector<std::pair<std::string, std::string>> items() const;
  // The item's whole menu (its root node), read with GetLayout; nothing when the call fails.
  std::optional<DbusMenuNode> menu(const std::pair<std::string, std::string>& item) const;
  // A panel's click on the menu entry `id` ("clicked" Event).
  bool click(const std::pair<std::string, std::string>& item, int32_t id) const;
  // A middle click on the icon.
  bool secondary_activate(const std::pair<std::string, std::string>& item) const;
  // The item's "Id" property.
  std::optional<std::string> item_id(const std::pair<std::string, std::string>& item) const;
  // A text property of the item ("Title", "Id"); nothing when the item has no such text property.
  std::optional<std::string> text_property(const std::pair<std::string, std::string>& item,
                                           const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first entry (depth first, in menu order) whose label is `label`.
const DbusMenuNode* find_label(const DbusMenuNode& node, const std::string& label);

}  // namespace nuvek::test
