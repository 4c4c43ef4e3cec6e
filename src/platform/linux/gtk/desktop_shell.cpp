#include "platform/linux/gtk/desktop_shell_internal.hpp"

#include "log/log.hpp"

#include <X11/Xlib.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>

namespace nuvek::platform {
namespace {

using desktop::GtkLoop;
using desktop::kDesktopTarget;
using desktop::PageBridge;
using desktop::WebWindow;

bool desktop_env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The web views' inspector: only in a debug build, and only when asked for.
bool desktop_developer_tools() {
#ifndef NDEBUG
  return desktop_env_set("NUVEK_DEVTOOLS");
#else
  return false;
#endif
}

WebKitWebContext* desktop_web_context(const AppConfig& config, const AppPaths& paths, AssetServer server) {
  const auto data = paths.data_dir / "webview";
  const auto cache = paths.data_dir / "webview-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Two pages from memory: no cache of documents worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  desktop::register_scheme(context, config, std::move(server));
  desktop::refuse_downloads(context);
  return context;
}

void desktop_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer label) {
  // The moment the page has loaded, which start-up timings and the desktop tests look for.
  if (event == WEBKIT_LOAD_FINISHED)
    log::info(kDesktopTarget, "window {}: page loaded", static_cast<const char*>(label));
}

gboolean desktop_on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer label) {
  log::warn(kDesktopTarget, "window {}: the page did not load: {}", static_cast<const char*>(label),
            error ? error->message : "unknown error");
  return FALSE;
}

void desktop_on_crash(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer label) {
  log::error(kDesktopTarget, "window {}: the page's process ended; loading the page again",
             static_cast<const char*>(label));
  webkit_web_view_reload(view);
}

}  // namespace

bool desktop_shell_wanted() {
  if (desktop_env_set("NUVEK_HEADLESS")) return false;
  if (!desktop_env_set("DISPLAY")) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

DesktopShellBuilder::DesktopShellBuilder(DesktopOptions options) : options_(std::move(options)) {}
DesktopShellBuilder::~DesktopShellBuilder() = default;

std::expected<int, std::string> DesktopShellBuilder::run(AppConfig config) {
  // The X11 input layers speak to the same X server (XWayland in a Wayland session).
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("GTK cannot open the display"));

  auto core = std::make_shared<ShellCore>();
  auto owned_loop = std::make_unique<GtkLoop>();
  GtkLoop& loop = *owned_loop;
  core->loop = std::move(owned_loop);
  core->paths = options_.paths;
  core->invoke = std::move(invoke_);
  core->config = std::move(config);

  const Icon& icon = core->config.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitWebContext* context = desktop_web_context(core->config, core->paths, options_.serve_asset);
  const bool developer_tools = desktop_developer_tools();
  std::vector<std::shared_ptr<WebWindow>> windows;
  for (const auto& wc : core->config.windows) {
    auto window = std::make_shared<WebWindow>(wc, loop, context, developer_tools);
    if (!core->windows.emplace(wc.label, window).second) {
      for (auto& w : windows) w->close_native();
      window->close_native();
      g_object_unref(context);
      return std::unexpected("window label `" + wc.label + "` defined twice");
    }
    windows.push_back(std::move(window));
  }
  AppHandle app(core);
  std::vector<std::unique_ptr<PageBridge>> bridges;
  for (auto& w : windows) {
    desktop::guard_navigation(*w, app);
    bridges.push_back(std::make_unique<PageBridge>(*w, app, options_.decide_call));
  }
  // Every event also goes to the pages that listen to it, on the main thread, in the order emitted.
  app.add_event_sink([&loop, bridges = &bridges](std::string_view event, const Json& payload) {
    Json record = Json::object();
    record["event"] = event;
    record["payload"] = payload;
    loop.post([bridges, name = std::string(event), text = record.dump(-1, ' ', false, Json::error_handler_t::replace)] {
      for (auto& bridge : *bridges) bridge->deliver(name, text);
    });
  });

  auto teardown = [&] {
    bridges.clear();
    for (auto& w : windows) w->close_native();
    g_object_unref(context);
  };
  if (auto ended = start(app, *core)) {
    teardown();
    return *ended;
  }
  // The tray facility before set-up, so that the tray's builder finds it (a test's own stays first).
  app.manage<TrayHost>(desktop::make_indicator_tray(app, loop, core->paths.runtime_dir / "tray"));

  for (auto& w : windows) {
    g_signal_connect(w->view(), "load-changed", G_CALLBACK(desktop_on_load), const_cast<char*>(w->label().c_str()));
    g_signal_connect(w->view(), "load-failed", G_CALLBACK(desktop_on_load_failed),
                     const_cast<char*>(w->label().c_str()));
    g_signal_connect(w->view(), "web-process-terminated", G_CALLBACK(desktop_on_crash),
                     const_cast<char*>(w->label().c_str()));
    webkit_web_view_load_uri(w->view(), w->start_address().c_str());
    // "main" is shown at once; the overlay loads its page but stays hidden until the core shows it.
    if (w->config().visible) (void)w->show();
  }

  std::vector<guint> signal_sources;
  if (options_.handle_signals) {
    for (int signo : {SIGINT, SIGTERM}) {
      signal_sources.push_back(g_unix_signal_add(
          signo,
          +[](gpointer data) -> gboolean {
            auto* a = static_cast<AppHandle*>(data);
            log::info(kDesktopTarget, "signal received, shutting down");
            a->exit(0);
            return G_SOURCE_CONTINUE;
          },
          &app));
    }
  }

  std::optional<std::string> setup_error;
  post_setup(app, *core, setup_error);
  loop.run();
  for (guint source : signal_sources) g_source_remove(source);
  teardown();
  if (setup_error) return std::unexpected(*setup_error);
  return core->exit_code.load();
}

}  // namespace nuvek::platform
