// The tray as an AppIndicator (a StatusNotifierItem on the session bus, its menu exported over dbusmenu). The
// menu model becomes a GTK menu, built whole on every set. An indicator reports no left click: its secondary
// activation (a middle click) activates the menu entry the icon names for it, which must be a visible entry of
// the menu.
#include "platform/linux/gtk/desktop_shell_internal.hpp"

#include "log/log.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace nuvek::platform::desktop {
namespace {

class IndicatorIcon;

struct IndicatorItem {
  IndicatorIcon* icon;
  std::string id;
};

class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(TrayIconOptions options, WeakAppHandle app, GtkLoop& loop, std::filesystem::path dir)
      : id_(options.id), options_(std::move(options)), app_(std::move(app)), loop_(loop), dir_(std::move(dir)) {}
  // With the application, once its loop has ended.
  ~IndicatorIcon() override {
    if (indicator_) g_object_unref(indicator_);
  }

  const std::string& id() const override { return id_; }

  ShellResult set_menu(std::shared_ptr<const Menu> menu) override {
    if (!menu) return std::unexpected(std::string("no menu"));
    // Always a task of its own, also on the main thread: a menu is often set by a click on one of its own
    // entries (a Translate choice), and GTK still uses the activated entry and its menu after the handler
    // returns, so the old menu may only go once the activation is over.
    loop_.post([this, menu = std::move(menu)] { apply_menu(*menu); });
    return {};
  }

  ShellResult set_tooltip(std::optional<std::string> tooltip) override {
    // An indicator has no tooltip of its own; its title is what panels show on hover.
    on_main([tooltip = std::move(tooltip)](IndicatorIcon& icon) {
      if (icon.indicator_) app_indicator_set_title(icon.indicator_, tooltip ? tooltip->c_str() : "");
    });
    return {};
  }

  // Main thread: the image file, the indicator, its first menu and the secondary activation.
  ShellResult create_native() {
    if (auto made = ensure_private_dir(dir_); !made) return std::unexpected("tray folder: " + made.error());
    const std::string icon_name = id_;
    const auto file = dir_ / (icon_name + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(options_.width), static_cast<int>(options_.height),
                                                 static_cast<int>(options_.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string why = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return std::unexpected("tray icon image: " + why);
    }
    std::error_code ec;
    const auto folder = std::filesystem::canonical(dir_, ec);
    const std::string theme_path = ec ? dir_.string() : folder.string();
    put_on_icon_theme_path(theme_path);
    // An indicator without a title of its own (an empty one counts as none) reports the application's name as
    // its title, and panels show it on hover. The program sets no name of its own anywhere, so an empty one
    // leaves the icon without a title, as it is meant to be.
    if (!options_.title) {
      static std::once_flag named;
      std::call_once(named, [] { g_set_application_name(""); });
    }
    indicator_ = app_indicator_new_with_path(id_.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             theme_path.c_str());
    if (!indicator_) return std::unexpected(std::string("the indicator could not be created"));
    if (options_.title) app_indicator_set_title(indicator_, options_.title->c_str());
    if (options_.menu) apply_menu(*options_.menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void menu_item_clicked(const std::string& id) {
    auto app = app_.lock();
    if (app && options_.on_menu_event) options_.on_menu_event(*app, TrayMenuEvent{id});
  }

 private:
  // Where no panel's StatusNotifierWatcher answers, the indicator falls back to a system-tray icon, and that
  // fallback looks for the icon's folder in the default icon theme's path with a loop that runs past the end of
  // the list when the folder is not in it (an out-of-bounds read that crashes a sanitizer build at start). With the
  // folder already on the path the loop stops at it.
  static void put_on_icon_theme_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = folder == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
  }

  void on_main(std::function<void(IndicatorIcon&)> request) {
    if (loop_.on_main_thread()) return request(*this);
    loop_.post([this, request = std::move(request)] { request(*this); });
  }

  GtkWidget* build(const std::vector<MenuEntry>& entries, GtkWidget*& secondary) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
        // Plain labels: an underscore in a workflow's name is text, not a mnemonic.
        widget = item->checked ? gtk_check_menu_item_new_with_label(item->text.c_str())
                               : gtk_menu_item_new_with_label(item->text.c_str());
        if (item->checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item->checked);
        if (!secondary && options_.secondary_activation_item == item->id) secondary = widget;
        gtk_widget_set_sensitive(widget, item->enabled);
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* d = static_cast<IndicatorItem*>(data);
              d->icon->menu_item_clicked(d->id);
            }),
            new IndicatorItem{this, item->id},
            [](gpointer data, GClosure*) { delete static_cast<IndicatorItem*>(data); }, GConnectFlags(0));
      } else if (std::holds_alternative<MenuSeparator>(entry.value)) {
        widget = gtk_separator_menu_item_new();
      } else {
        const auto& sub = std::get<Submenu>(entry.value);
        widget = gtk_menu_item_new_with_label(sub.title.c_str());
        gtk_widget_set_sensitive(widget, sub.enabled);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(sub.entries, secondary));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  void apply_menu(const Menu& model) {
    if (!indicator_) return;
    // A new menu whole; the indicator lets go of the old one. The middle click's entry belongs to the old menu
    // and goes with it: the indicator is told to forget it first, or it would look at the destroyed entry when
    // the menu changes.
    GtkWidget* secondary = nullptr;
    GtkWidget* menu = build(model.entries, secondary);
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator_, secondary);
  }

  const std::string id_;
  const TrayIconOptions options_;
  WeakAppHandle app_;
  GtkLoop& loop_;
  const std::filesystem::path dir_;
  AppIndicator* indicator_ = nullptr;
};

class IndicatorTray final : public TrayHost {
 public:
  IndicatorTray(WeakAppHandle app, GtkLoop& loop, std::filesystem::path dir)
      : app_(std::move(app)), loop_(loop), dir_(std::move(dir)) {}

  std::expected<std::shared_ptr<const Menu>, std::string> create_menu(Menu menu) override {
    return std::make_shared<const Menu>(std::move(menu));
  }

  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(TrayIconOptions options) override {
    if (options.width == 0 || options.height == 0 || options.rgba.size() != size_t{options.width} * options.height * 4)
      return std::unexpected(std::string("the icon's pixels do not match its size"));
    {
      std::lock_guard lock(mutex_);
      for (const auto& icon : icons_)
        if (icon->id() == options.id) return std::unexpected("a tray icon `" + options.id + "` exists already");
    }
    auto icon = std::make_shared<IndicatorIcon>(std::move(options), app_, loop_, dir_);
    if (loop_.on_main_thread()) {
      if (auto made = icon->create_native(); !made) return std::unexpected(made.error());
    } else {
      loop_.post([icon] {
        if (auto made = icon->create_native(); !made) log::error(kDesktopTarget, "tray icon: {}", made.error());
      });
    }
    std::lock_guard lock(mutex_);
    icons_.push_back(icon);
    return icon;
  }

  std::shared_ptr<TrayIcon> icon_by_id(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& icon : icons_)
      if (icon->id() == id) return icon;
    return nullptr;
  }

 private:
  WeakAppHandle app_;
  GtkLoop& loop_;
  const std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<IndicatorIcon>> icons_;
};

}  // namespace

std::shared_ptr<TrayHost> make_indicator_tray(WeakAppHandle app, GtkLoop& loop, std::filesystem::path icon_dir) {
  return std::make_shared<IndicatorTray>(std::move(app), loop, std::move(icon_dir));
}

}  // namespace nuvek::platform::desktop
