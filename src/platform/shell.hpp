// The desktop web-view shell as the core uses it: an event loop on the main thread, windows by label, named
// events with JSON payloads to the pages, shared services by type, plug-ins and a setup hook. Window requests may
// come from any thread; the shell carries them out on the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/asset_table.hpp"
#include "platform/paths.hpp"
#include "platform/permissions.hpp"

namespace nuvek::platform {

// Objects keep their members in insertion order: records on the command boundary are written field by field in
// their declared order, never sorted.
using Json = nlohmann::ordered_json;
using ShellResult = std::expected<void, std::string>;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// How the shell creates one window (logical pixels).
struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // The web view's form autofill. Off: it would keep what the user types (provider keys, passwords) in the web
  // view's own storage.
  bool autofill = false;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string authors;
  std::string package_name;
};

// The development server the front-end is served from while it is worked on, parsed.
struct DevServer {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
  bool operator==(const DevServer&) const = default;
};

// A window icon: rows top to bottom, 8-bit RGBA.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

struct AppConfig {
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  DevServer dev_server;
  // The front-end build folder, relative to the shell's own folder.
  std::string frontend_dist;
  // The icon files the installer bundle lists.
  std::vector<std::string> bundle_icons;
  // Plug-in settings by plug-in name; only plug-ins with packaged settings have an entry.
  Json plugins = Json::object();
  Icon default_window_icon;
  AssetTable assets;
  ResolvedPermissions permissions;
};

// The colour laid over a backdrop effect, 0 to 255 per channel (alpha 255 is opaque).
struct BackdropTint {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
  bool operator==(const BackdropTint&) const = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual ShellResult show() = 0;
  virtual ShellResult hide() = 0;
  // Brings the window to the foreground when it is visible, not minimised and not in front already.
  virtual ShellResult set_focus() = 0;
  virtual ShellResult set_position(PhysicalPosition position) = 0;
  virtual ShellResult set_size(PhysicalSize size) = 0;
  // When on, mouse input passes through the window to what lies beneath.
  virtual ShellResult set_ignore_cursor_events(bool ignore) = 0;
  // A visual effect behind the page ("acrylic" on the desktop that has it), tinted with `tint`.
  virtual ShellResult set_backdrop(std::string_view kind, BackdropTint tint) = 0;
  virtual std::expected<bool, std::string> is_visible() const = 0;
  virtual std::expected<bool, std::string> is_minimized() const = 0;
  virtual std::expected<double, std::string> scale_factor() const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const = 0;
};

// Shared services by C++ type: one instance of each type for the whole run, in registration order.
class StateRegistry {
 public:
  // False when a service of that type is registered already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    bool inserted = entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    if (inserted) order_.push_back(std::type_index(typeid(T)));
    return inserted;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  std::vector<std::type_index> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
  std::vector<std::type_index> order_;
};

// A command from a page: name, JSON arguments, and the one reply the shell sends back.
struct Invocation {
  std::string command;
  Json args = Json::object();
  std::string window;
  std::function<void(std::expected<Json, Json>)> respond;
};

// The text of one reply as a bridge sends it to its page or its reader: `head`'s members first (nuvek-ipc's "id"),
// then "ok" with the value or "error" with the error value. A reply that the JSON writer cannot write (text that is
// not valid UTF-8) becomes an error whose value is the writer's message: the caller still gets one well-formed
// reply, and never a value silently changed.
std::string reply_text(const std::expected<Json, Json>& result, const Json& head = Json::object());

class AppHandle;
using InvokeHandler = std::function<void(const AppHandle&, Invocation)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Sees every event the core emits (the command bridge prints them; tests record them).
using EventSink = std::function<void(std::string_view event, const Json& payload)>;
// An application-wide listener of one event, run during the emission on the emitting thread. It is handed the
// application, so that it need not hold a handle of its own (which would keep the application alive).
using EventListener = std::function<void(const AppHandle& app, const Json& payload)>;

class ShellCore;
class WeakAppHandle;

// A cheap, copyable handle to the running application; usable from any thread. Every copy keeps the application
// (its windows, its shared services and with them the runtime) alive.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  WeakAppHandle weak() const;

  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Sends the event with its payload to every window. Event names may hold only letters, digits and "-", "/",
  // ":", "_"; any other name is refused with "illegal event name: {name}" and nothing is sent.
  ShellResult emit(std::string_view event, const Json& payload) const;
  void add_event_sink(EventSink sink) const;
  // Registers `listener` for every later emission of `event`; listeners live as long as the application.
  void listen(std::string event, EventListener listener) const;
  // Runs `task` on the main thread, inside the event loop.
  void run_on_main_thread(std::function<void()> task) const;
  // Hands a command to the invoke handler on the main thread, as a page would.
  void invoke(Invocation invocation) const;
  // Ends the event loop with this exit code.
  void exit(int code) const;

  StateRegistry& state() const;
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return state().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return state().try_get<T>();
  }
  const AppConfig& config() const;
  const AppPaths& paths() const;

 private:
  friend class WeakAppHandle;
  std::shared_ptr<ShellCore> core_;
};

// A handle that does not keep the application alive. Work that may outlive the event loop and is itself owned
// by a shared service (a task waiting on the runtime, which the application holds) keeps one of these and takes
// a full handle only for a moment: holding a full one would keep the application, the runtime and the task
// itself alive for ever once the loop has ended.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  WeakAppHandle(const AppHandle& app) : core_(app.core_) {}  // NOLINT: as a shared pointer becomes a weak one
  // The application while it still exists.
  std::optional<AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return AppHandle(std::move(core));
  }
  bool expired() const { return core_.expired(); }

 private:
  std::weak_ptr<ShellCore> core_;
};

inline WeakAppHandle AppHandle::weak() const { return WeakAppHandle(*this); }

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs when the application is built, before the event loop; an error stops start-up.
  virtual ShellResult initialize(const AppHandle& app) = 0;
};

}  // namespace nuvek::platform
