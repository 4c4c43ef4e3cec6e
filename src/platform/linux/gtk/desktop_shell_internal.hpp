// What the desktop shell's pieces share: the main loop, the windows with their web views, the page bridge and the
// navigation rules. GTK and WebKit types appear only here and in this folder's sources.
#pragma once

#include "platform/linux/gtk/desktop_shell.hpp"
#include "platform/shell_core_internal.hpp"
#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nuvek::platform::desktop {

inline constexpr std::string_view kDesktopTarget = "nuvek_core::shell";

// The GTK main loop as the application's loop. Tasks posted from any thread run on the main thread in the order
// they were posted; a task posted while the main thread runs one waits for its turn, never runs inside it.
class GtkLoop final : public ShellLoop {
 public:
  GtkLoop();
  ~GtkLoop() override;
  void post(std::function<void()> task) override;
  void stop() override;
  // Runs the loop on this thread until stop() (returns at once when stop() came first).
  void run();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  static gboolean drain(gpointer self);

  GMainLoop* loop_;
  const std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  guint source_ = 0;
  std::atomic<bool> stopped_{false};
};

class PageBridge;
class BridgeAnswer;

// One window: a GTK top-level with one web view showing a page of the program's scheme. Requests from other
// threads are posted to the main thread; the queries read what the main thread last saw, so that no thread ever
// waits for the main thread.
class WebWindow final : public Window {
 public:
  // On the main thread. The window is created (and realised, so that its monitor is known) but not shown.
  WebWindow(WindowConfig config, GtkLoop& loop, WebKitWebContext* context, bool developer_tools);
  ~WebWindow() override;

  const std::string& label() const override { return config_.label; }
  ShellResult show() override;
  ShellResult hide() override;
  ShellResult set_focus() override;
  ShellResult set_position(PhysicalPosition position) override;
  ShellResult set_size(PhysicalSize size) override;
  ShellResult set_ignore_cursor_events(bool ignore) override;
  ShellResult set_backdrop(std::string_view kind, BackdropTint tint) override;
  std::expected<bool, std::string> is_visible() const override;
  std::expected<bool, std::string> is_minimized() const override;
  std::expected<double, std::string> scale_factor() const override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;

  const WindowConfig& config() const { return config_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }
  // The address the window opens with: the scheme's "/" for the dashboard, never "/index.html".
  std::string start_address() const;
  // True while the view shows a page of the program's own origin.
  bool shows_own_origin() const;

  // Main thread: refreshes what the queries answer.
  void refresh_state();
  // Main thread: hides the window and keeps where it was and its size for the next show.
  void hide_native();
  // Main thread, when the loop has ended: destroys the native window and its view; later requests do nothing.
  void close_native();

 private:
  void on_main(std::function<void(WebWindow&)> request);

  const WindowConfig config_;
  GtkLoop& loop_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<gulong> handlers_;
  // The main thread's: where the window was and its size when last hidden (GTK units), and whether a show has
  // asked the window manager to bring it back from its icon.
  std::optional<std::pair<int, int>> kept_position_;
  std::optional<std::pair<int, int>> kept_size_;
  bool deiconifying_ = false;

  mutable std::mutex mutex_;
  bool visible_ = false;
  bool minimized_ = false;
  double scale_ = 1.0;
  std::optional<Monitor> monitor_;
  std::optional<Monitor> primary_;
};

// True for an address of the program's own origin ("nuvek://localhost/…").
bool is_own_address(std::string_view uri);

// Serving: the scheme handler over the embedded table with the packaged policy, answered by `server`.
void register_scheme(WebKitWebContext* context, const AppConfig& config, AssetServer server);

// Navigation: only the program's own origin; links to a new window and new-window requests go to the system's
// opener when its rule accepts them; downloads are refused.
void guard_navigation(WebWindow& window, const WeakAppHandle& app);
void refuse_downloads(WebKitWebContext* context);

// The page bridge of one window: the user scripts, the script-message handler with replies, and the delivery of
// events to the page.
class PageBridge {
 public:
  // Every call of the page is decided by `rule` over the application's resolved set.
  PageBridge(WebWindow& window, WeakAppHandle app, CallRule rule);
  ~PageBridge();
  // Main thread: delivers the event to the page when the page listens to it. `record` is the JSON text of
  // {"event": name, "payload": value}.
  void deliver(const std::string& event, const std::string& record);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
  void shell_operation(const AppHandle& app, const std::string& name, const Json& args, BridgeAnswer& answer);
  CallDecision decide(const AppHandle& app, std::string_view name, std::string_view url) const;

 public:
  // Main thread, when a new page is committed: its registrations start afresh.
  void forget_page();

 private:
  WebWindow& window_;
  WeakAppHandle app_;
  const CallRule rule_;
  gulong message_handler_ = 0;
  gulong load_handler_ = 0;
  // The events the current page listens to, by name, with the number of its registrations.
  std::map<std::string, std::set<int64_t>, std::less<>> listening_;
};

// The tray: AppIndicator icons whose menus are GTK menus built whole from the model.
std::shared_ptr<TrayHost> make_indicator_tray(WeakAppHandle app, GtkLoop& loop, std::filesystem::path icon_dir);

// A JSON text as a script's string literal: quotes, backslashes, controls, every non-ASCII character (U+2028 and
// U+2029 among them) and "<" escaped, so that no text can end the literal or the script it stands in.
std::string js_string_literal(std::string_view text);

}  // namespace nuvek::platform::desktop
