/*
 * Connects the hotkey commands to the settings store. Reading and setting the binding go through a
 * small adapter, built anew for each call, that shows one settings key to the hotkey area as its
 * binding store. The presets need no service and are written out directly.
 */
#include "ipc/commands/commands.hpp"

#include "hotkey/hotkey.hpp"
#include "ipc/decode.hpp"
#include "settings/settings.hpp"

// hotkey_get_current, hotkey_set, hotkey_presets.
namespace nuvek::ipc {

namespace {

// The binding's key in the settings store. A failed save leaves the store's value as it was, so there is
// nothing to put back afterwards.
class SettingsBindingStore final : public hotkey::BindingStore {
 public:
  // Only a reference is kept, so the store must not outlive the settings. The handlers ensure this
  // by declaring the settings handle before the store, which is therefore destroyed first.
  explicit SettingsBindingStore(const settings::Settings& settings) : settings_(settings) {}
  std::optional<std::string> get() override { return settings_.get(settings::keys::kHotkey); }
  std::expected<void, std::string> set(const std::string& text) override {
    return settings_.set(settings::keys::kHotkey, text);
  }

 private:
  const settings::Settings& settings_;
};

}  // namespace

void bind_hotkey_commands(CommandTable& table) {
  table.bind_sync("hotkey_get_current", [](CommandContext& c) -> CommandResult {
    auto settings = c.service<settings::Settings>("settings");
    SettingsBindingStore store(*settings);
    return boundary::write(hotkey::hotkey_get_current(store));
  });
  table.bind_sync("hotkey_set", [](CommandContext& c) -> CommandResult {
    auto binding = c.arg<hotkey::HotkeyBinding>("binding");
    auto settings = c.service<settings::Settings>("settings");
    SettingsBindingStore store(*settings);
    auto verdict = hotkey::hotkey_set(store, hotkey::hotkey_config(), binding);
    if (!verdict) return std::unexpected(Json(std::string(hotkey::to_wire(verdict.error()))));
    // Success has two forms: an empty optional replies null, a filled one replies its wire text.
    // That text is still a success; only the unexpected branch above is an error.
    if (!*verdict) return Json(nullptr);
    return Json(std::string(hotkey::to_wire(**verdict)));
  });
  table.bind_sync("hotkey_presets",
                  [](CommandContext&) -> CommandResult { return boundary::write(hotkey::hotkey_presets()); });
}

}  // namespace nuvek::ipc
