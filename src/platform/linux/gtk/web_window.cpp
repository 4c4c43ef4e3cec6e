#include "platform/linux/gtk/desktop_shell_internal.hpp"

#include "log/log.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>

namespace nuvek::platform::desktop {
namespace {

std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  int s = gdk_monitor_get_scale_factor(monitor);
  // GDK speaks in application pixels; the core places windows in physical ones.
  return Monitor{{r.x * s, r.y * s},
                 {static_cast<uint32_t>(std::max(0, r.width * s)), static_cast<uint32_t>(std::max(0, r.height * s))},
                 static_cast<double>(s)};
}

gboolean window_on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing a window hides it: the tray's "Open Nuvek" and a second launch bring the dashboard back, which they
  // could not do with a window that no longer exists.
  static_cast<WebWindow*>(self)->hide_native();
  return TRUE;
}

gboolean window_on_change(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->refresh_state();
  return FALSE;
}

}  // namespace

bool is_own_address(std::string_view uri) {
  // The origin and then the path's slash: "nuvek://localhost.evil/" or "nuvek://localhost:1/" are other origins.
  return uri.starts_with(kDesktopOrigin) && uri.size() > kDesktopOrigin.size() && uri[kDesktopOrigin.size()] == '/';
}

WebWindow::WebWindow(WindowConfig config, GtkLoop& loop, WebKitWebContext* context, bool developer_tools)
    : config_(std::move(config)), loop_(loop) {
  content_ = webkit_user_content_manager_new();
  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-developer-extras", developer_tools ? TRUE : FALSE,  //
                                        "javascript-can-open-windows-automatically", FALSE,         //
                                        "enable-back-forward-navigation-gestures", FALSE,           //
                                        // With the inspector, the pages' console goes to standard output too.
                                        "enable-write-console-messages-to-stdout", developer_tools ? TRUE : FALSE,  //
                                        nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config_.width), static_cast<int>(config_.height));
  if (config_.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(config_.min_size->first);
    geometry.min_height = static_cast<int>(config_.min_size->second);
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, config_.resizable ? TRUE : FALSE);
  // A window the user cannot resize is exactly its definition's size: GTK sizes such a window by its content.
  if (!config_.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config_.width), static_cast<int>(config_.height));
  gtk_window_set_decorated(w, config_.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(w, config_.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(w, config_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(w, config_.focus ? TRUE : FALSE);
  gtk_window_set_accept_focus(w, config_.focusable ? TRUE : FALSE);
  if (config_.transparent) {
    // An RGBA visual and a transparent page background; without a compositor the desktop shows black instead.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  handlers_.push_back(g_signal_connect(window_, "delete-event", G_CALLBACK(window_on_delete), this));
  for (const char* signal : {"configure-event", "window-state-event", "map-event", "unmap-event"})
    handlers_.push_back(g_signal_connect(window_, signal, G_CALLBACK(window_on_change), this));
  // Realised now, hidden or not: the monitor query needs the native window, and the overlay is placed before it is
  // first shown.
  gtk_widget_realize(window_);
  refresh_state();
}

WebWindow::~WebWindow() { close_native(); }

void WebWindow::close_native() {
  if (!window_) return;
  for (gulong h : handlers_) g_signal_handler_disconnect(window_, h);
  handlers_.clear();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  g_object_unref(view_);
  view_ = nullptr;
  g_object_unref(content_);
  content_ = nullptr;
}

std::string WebWindow::start_address() const {
  std::string page = config_.page;
  if (page == "index.html" || page == "/index.html") page.clear();
  if (page.starts_with('/')) page.erase(0, 1);
  return fmt::format("{}/{}", kDesktopOrigin, page);
}

bool WebWindow::shows_own_origin() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_own_address(uri);
}

void WebWindow::refresh_state() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* native = gtk_widget_get_window(window_);
  std::optional<Monitor> current =
      native ? monitor_of(gdk_display_get_monitor_at_window(display, native)) : std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  bool minimized = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
  if (!minimized) deiconifying_ = false;
  std::lock_guard lock(mutex_);
  visible_ = gtk_widget_get_visible(window_);
  minimized_ = minimized;
  scale_ = gtk_widget_get_scale_factor(window_);
  monitor_ = current;
  primary_ = monitor_of(primary);
}

void WebWindow::on_main(std::function<void(WebWindow&)> request) {
  if (loop_.on_main_thread()) {
    request(*this);
    return;
  }
  loop_.post([this, request = std::move(request)] { request(*this); });
}

ShellResult WebWindow::show() {
  {
    // What the next query answers; the main thread confirms it when it has shown the window.
    std::lock_guard lock(mutex_);
    visible_ = true;
  }
  on_main([](WebWindow& w) {
    if (!w.window_) return;
    GtkWindow* gw = GTK_WINDOW(w.window_);
    const bool hidden = !gtk_widget_get_visible(w.window_);
    if (hidden && w.kept_size_ && w.config_.resizable) gtk_window_resize(gw, w.kept_size_->first, w.kept_size_->second);
    gtk_widget_show(w.window_);
    // A window manager places a window that is mapped again like a new one, whatever position it was given
    // before: where the user left it is asked for once it is mapped, as a move of its own.
    if (hidden && w.kept_position_) gtk_window_move(gw, w.kept_position_->first, w.kept_position_->second);
    // Shown means visible: a minimised window comes back from its icon too.
    GdkWindow* native = gtk_widget_get_window(w.window_);
    if (native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED)) {
      gtk_window_deiconify(gw);
      w.deiconifying_ = true;
    }
    w.refresh_state();
  });
  return {};
}

void WebWindow::hide_native() {
  if (!window_) return;
  if (gtk_widget_get_visible(window_)) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    kept_position_.emplace(x, y);
    kept_size_.emplace(width, height);
    log::debug(kDesktopTarget, "window {}: hidden at {},{} ({}x{})", config_.label, x, y, width, height);
  }
  gtk_widget_hide(window_);
  deiconifying_ = false;
  refresh_state();
}

ShellResult WebWindow::hide() {
  {
    std::lock_guard lock(mutex_);
    visible_ = false;
  }
  on_main([](WebWindow& w) { w.hide_native(); });
  return {};
}

ShellResult WebWindow::set_focus() {
  on_main([](WebWindow& w) {
    if (!w.window_ || !w.config_.focusable) return;
    GdkWindow* native = gtk_widget_get_window(w.window_);
    // A window that `show` is bringing back from its icon counts as restored already.
    bool minimized = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) && !w.deiconifying_;
    // Only a visible window that is not minimised, and not in front already (presenting would restore it).
    if (!gtk_widget_get_visible(w.window_) || minimized || gtk_window_is_active(GTK_WINDOW(w.window_))) return;
    // The server's time counts as a fresh user action, so a window manager that prevents focus stealing still
    // raises the window a second launch asked for.
    guint32 time = native && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(w.window_), time);
  });
  return {};
}

ShellResult WebWindow::set_position(PhysicalPosition position) {
  on_main([position](WebWindow& w) {
    if (!w.window_) return;
    int s = std::max(1, gtk_widget_get_scale_factor(w.window_));
    // The coordinates as the core computed them; the monitor's origin is not added. They replace where the
    // window was when it was last hidden.
    w.kept_position_.reset();
    gtk_window_move(GTK_WINDOW(w.window_), position.x / s, position.y / s);
  });
  return {};
}

ShellResult WebWindow::set_size(PhysicalSize size) {
  on_main([size](WebWindow& w) {
    if (!w.window_) return;
    int s = std::max(1, gtk_widget_get_scale_factor(w.window_));
    w.kept_size_.reset();
    gtk_window_resize(GTK_WINDOW(w.window_), std::max(1, static_cast<int>(size.width) / s),
                      std::max(1, static_cast<int>(size.height) / s));
  });
  return {};
}

ShellResult WebWindow::set_ignore_cursor_events(bool ignore) {
  on_main([ignore](WebWindow& w) {
    if (!w.window_) return;
    if (ignore) {
      // An empty input shape: the pointer reaches whatever lies beneath.
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window_, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w.window_, nullptr);
    }
  });
  return {};
}

ShellResult WebWindow::set_backdrop(std::string_view kind, BackdropTint) {
  return std::unexpected("unsupported: the backdrop `" + std::string(kind) + "` has no counterpart on this desktop");
}

std::expected<bool, std::string> WebWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
std::expected<bool, std::string> WebWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
std::expected<double, std::string> WebWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  return scale_;
}
std::expected<std::optional<Monitor>, std::string> WebWindow::current_monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}
std::expected<std::optional<Monitor>, std::string> WebWindow::primary_monitor() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

}  // namespace nuvek::platform::desktop
