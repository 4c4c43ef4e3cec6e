// Where a web view may go: only the program's own origin. A link that asks for a new window (or a click with
// Ctrl or Shift) and a new-window request go to the system's opener when its rule accepts the address (http,
// https, mailto, tel); everything else is refused, and so is every download.
#include "platform/linux/gtk/desktop_shell_internal.hpp"

#include "log/log.hpp"
#include "platform/plugins.hpp"
#include "platform/url_opener.hpp"

namespace nuvek::platform::desktop {
namespace {

// The run's opener when one is registered (tests record the address); else the desktop's.
void navigation_open_external(const WeakAppHandle& weak, const std::string& url) {
  ShellResult opened;
  auto app = weak.lock();
  if (auto opener = app ? app->try_state<UrlOpener>() : nullptr)
    opened = opener->open_url(url);
  else
    opened = OpenerPlugin::open_url(url);
  if (!opened) log::warn(kDesktopTarget, "opening a link failed: {}", opened.error());
}

LinkClick navigation_click(WebKitNavigationAction* action, std::string url, bool new_window) {
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  guint button = webkit_navigation_action_get_mouse_button(action);
  LinkClick click;
  click.url = std::move(url);
  // GDK numbers the buttons from 1 (primary, middle, secondary); 0 is a link followed from the keyboard, which
  // counts as a primary click.
  click.button = button <= 1 ? 0 : static_cast<int>(button) - 1;
  click.targets_new_window = new_window;
  click.ctrl = modifiers & GDK_CONTROL_MASK;
  click.shift = modifiers & GDK_SHIFT_MASK;
  click.alt = modifiers & GDK_MOD1_MASK;
  click.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
  return click;
}

struct NavigationState {
  WeakAppHandle app;
  std::string label;
};

gboolean navigation_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) {
  const auto* state = static_cast<const NavigationState*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      std::string url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
      const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      if (new_window) {
        // A link with a blank target, or a script's window.open: never a window of ours.
        bool accepted = link ? opener_intercepts(navigation_click(action, url, true)) : opener_scheme_allowed(url);
        if (accepted)
          navigation_open_external(state->app, url);
        else
          log::info(kDesktopTarget, "window {}: a new window was refused", state->label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (link && opener_intercepts(navigation_click(action, url, false))) {
        navigation_open_external(state->app, url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!is_own_address(url)) {
        // The address itself may carry what the user typed (a data: or a query): only its scheme is logged.
        log::info(kDesktopTarget, "window {}: navigation to a `{}` address refused", state->label,
                  url.substr(0, std::min(url.find(':'), size_t{16})));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // What the view cannot show it would download: refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    default: webkit_policy_decision_ignore(decision); return TRUE;
  }
}

GtkWidget* navigation_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // No page ever gets a window of its own (the policy above has already sent the address elsewhere).
  return nullptr;
}

void navigation_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  log::info(kDesktopTarget, "a download was refused");
  webkit_download_cancel(download);
}

}  // namespace

void guard_navigation(WebWindow& window, const WeakAppHandle& app) {
  auto* state = new NavigationState{app, window.label()};
  g_signal_connect_data(
      window.view(), "decide-policy", G_CALLBACK(navigation_decide), state,
      [](gpointer p, GClosure*) { delete static_cast<NavigationState*>(p); }, GConnectFlags(0));
  g_signal_connect(window.view(), "create", G_CALLBACK(navigation_create), nullptr);
}

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(navigation_download), nullptr);
}

}  // namespace nuvek::platform::desktop
