// The tray icon "nuvek-tray" with its menu (start or stop a dictation, the active workflow, translation and its
// target, the dashboard, the update check, quit) and what a click on an entry or on the icon does.
//
// The menu keeps no state: every build reads the workflows and the settings afresh, and each change of them
// ("workflows_changed", "active_workflow_changed", "translate_settings_changed") builds a whole new menu that
// replaces the old one. Check marks are text ("✓ " in front of an entry). Failures are logged as warnings on
// "nuvek_core::tray" and never shown.
#pragma once

#include "platform/shell.hpp"
#include "platform/tray.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvek::tray {

inline constexpr std::string_view kTrayId = "nuvek-tray";
inline constexpr uint32_t kIconSize = 32;
inline constexpr std::string_view kCheckMark = "\u2713 ";

// "Quit" while a dictation is being processed waits this long at most for the attempt to store its
// transcription, then ends the application anyway. The wait runs on the registered `runtime::Clock` (the
// system's when none is registered).
inline constexpr std::chrono::seconds kQuitProcessingWait{5};

// The icon's pixels: 32 × 32, R G B A per pixel, rows from the top, every pixel opaque.
const std::array<uint8_t, kIconSize * kIconSize * 4>& tray_icon_rgba();

struct TranslateTarget {
  std::string_view code;  // the lowercase language value stored under "settings.translateTargetLanguage"
  std::string_view label;
};
inline constexpr std::array<TranslateTarget, 12> kTranslateTargets{{
    {"english", "English"},
    {"ukrainian", "Ukrainian"},
    {"german", "German"},
    {"spanish", "Spanish"},
    {"french", "French"},
    {"italian", "Italian"},
    {"portuguese", "Portuguese"},
    {"dutch", "Dutch"},
    {"polish", "Polish"},
    {"czech", "Czech"},
    {"japanese", "Japanese"},
    {"chinese", "Chinese"},
}};

struct WorkflowItem {
  std::string id;
  std::string display_name;
};

// The workflow store as the tray reads and drives it, registered as shared state
// (`std::shared_ptr<tray::WorkflowMenuSource>`) by whoever holds the store. Without one the menu has no Workflow
// submenu and workflow clicks do nothing. Errors are display texts.
class WorkflowMenuSource {
 public:
  virtual ~WorkflowMenuSource() = default;
  // Every live workflow, most recently updated first.
  virtual std::expected<std::vector<WorkflowItem>, std::string> load() const = 0;
  // The active workflow's id when it names a live workflow.
  virtual std::expected<std::optional<std::string>, std::string> active_id() const = 0;
  // Makes the workflow active and emits "active_workflow_changed"; "workflow not found: {id}" when there is none.
  virtual std::expected<void, std::string> set_active(const std::string& id) const = 0;
};

// Creates the icon with its first menu and both handlers, then listens for the three change events. Called once
// by the set-up hook; on an error nothing is left behind but what the shell already made.
std::expected<void, std::string> build_tray(const platform::AppHandle& app);

// Builds a new menu and sets it on the icon (success without an icon). Called after the translate settings
// change from the dashboard.
std::expected<void, std::string> rebuild(const platform::AppHandle& app);

// The complete menu from the current state; fails only when the shell cannot create the menu.
std::expected<std::shared_ptr<const platform::Menu>, std::string> build_menu(const platform::AppHandle& app);
std::optional<platform::Submenu> build_workflow_submenu(const platform::AppHandle& app);
std::optional<platform::Submenu> build_translate_submenu(const platform::AppHandle& app);

// The icon's handlers, run on the main thread.
void on_tray_menu_event(const platform::AppHandle& app, const platform::TrayMenuEvent& event);
void on_tray_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace nuvek::tray
