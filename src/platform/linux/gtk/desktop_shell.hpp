// The Linux desktop's shell: the GTK 3 main loop on the main thread, the windows "main" and "overlay" as GTK
// windows with a WebKitGTK web view each, the pages served from the program's own scheme, the page bridge, and
// the tray as an AppIndicator. Its builder keeps the headless builder's contract, so start-up takes either.
// GTK, WebKit and AppIndicator stay behind this header.
#pragma once

#include "platform/asset_table.hpp"
#include "platform/paths.hpp"
#include "platform/permissions.hpp"
#include "platform/shell_builder.hpp"

#include <expected>
#include <string>

namespace nuvek::platform {

// The scheme the pages are served from, and the one origin the web views may show.
inline constexpr std::string_view kDesktopScheme = "nuvek";
inline constexpr std::string_view kDesktopOrigin = "nuvek://localhost";

struct DesktopOptions {
  AppPaths paths = AppPaths::from_env();
  // End the loop on SIGINT and SIGTERM.
  bool handle_signals = true;
  // The program's rule for its pages' calls, asked with the application's resolved set; without one every call
  // is refused.
  CallRule decide_call;
  // What answers the scheme's requests from the application's table and policy; without one no page loads.
  AssetServer serve_asset;
};

// True when the desktop shell should run: a display answers and NUVEK_HEADLESS is unset or empty.
bool desktop_shell_wanted();

// The display is $DISPLAY's, for the shell and for the web views' own processes alike.
class DesktopShellBuilder final : public ShellBuilderBase {
 public:
  explicit DesktopShellBuilder(DesktopOptions options = {});
  ~DesktopShellBuilder() override;

  // As the headless builder's, and in addition: the tray facility (an AppIndicator) is registered as shared state
  // before set-up. Fails when GTK cannot open the display.
  std::expected<int, std::string> run(AppConfig config) override;

 private:
  DesktopOptions options_;
};

}  // namespace nuvek::platform
