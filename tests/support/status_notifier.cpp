/*
 * Plays the StatusNotifierWatcher on a test's D-Bus, so that tray items register with it and a
 * test can then read their menus and click them as a panel would. The constructor connects to the
 * bus, exports the watcher object from a thread running its own GLib main loop, and claims the
 * well-known name last. Registrations arrive on that thread and go into a list guarded by a mutex,
 * which the test's thread copies out through `items()`. The pairs in that list, bus name and
 * object path, are what the query and click methods take; those make blocking calls from the
 * caller's thread and report failure as an empty or false result.
 */
#include "support/status_notifier.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvek::test {
namespace {

// GDBus checks incoming calls against this description before it runs the handlers, so `on_call`
// can unpack its argument as one string and `on_get` sees just the three properties named here. A
// method or property added here needs its own handling in them.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A dbusmenu label as a panel shows it: "_" marks the mnemonic, "__" is an underscore.
std::string shown_label(std::string_view label) {
  // For example "_Open" becomes "Open", "a__b" becomes "a_b", and a lone "_" at the end is
  // dropped.
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      ++i;
    } else if (label[i] != '_') {
      out += label[i];
    }
  }
  return out;
}

// Turns one layout node of type (ia{sv}av), that is id, properties and children, into a
// `DbusMenuNode`, and calls itself for each child. It borrows `node`; the caller still has to
// unref it.
DbusMenuNode parse_node(GVariant* node) {
  DbusMenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand out new references to the two containers, which are released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
  // A dbusmenu item may leave out properties that have their default value, so the type starts as
  // "standard" and the other fields keep what `DbusMenuNode` gives them.
  out.type = "standard";
  GVariantIter it;
  const char* key;
  GVariant* value;
  g_variant_iter_init(&it, props);
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k(key);
    // The type is checked before each read because the values are variants chosen by the item; a
    // property of an unexpected type is skipped and the default stays.
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      out.label = shown_label(g_variant_get_string(value, nullptr));
    else if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      out.type = g_variant_get_string(value, nullptr);
    else if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      out.enabled = g_variant_get_boolean(value);
    else if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      out.visible = g_variant_get_boolean(value);
    else if (k == "children-display" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      out.submenu = std::string(g_variant_get_string(value, nullptr)) == "submenu";
    // The key is borrowed from `props`, but each value is a new reference and has to be released
    // on every pass.
    g_variant_unref(value);
  }
  g_variant_iter_init(&it, children);
  GVariant* child;
  // Each child is wrapped in a variant of its own; "v" unwraps it, so the recursive call gets the
  // bare node.
  while (g_variant_iter_next(&it, "v", &child)) {
    out.children.push_back(parse_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

// `items` is shared between the loop's thread, which appends, and the test's thread, which reads,
// so it is touched only under `mutex`. `owned` is written by the constructor alone, on the
// caller's thread.
struct StatusNotifierWatcher::Impl {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint registration = 0;
  bool owned = false;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> items;

  // Runs on the loop's thread. Caller ":1.7" passing "/tray/item" is stored as {":1.7",
  // "/tray/item"}, while passing "org.example.App" gives {"org.example.App",
  // "/StatusNotifierItem"}.
  static void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name(method);
    if (name == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string s(service);
      // An item names its object path (its bus name is the caller) or its bus name (its path is the default).
      std::pair<std::string, std::string> item =
          s.starts_with('/') ? std::pair{std::string(sender), s} : std::pair{s, std::string("/StatusNotifierItem")};
      {
        // The item is stored before the signal goes out, so a listener that reacts by reading the
        // property finds it there. The lock covers the append and is released before the emit.
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.first + item.second).c_str()), nullptr);
    }
    // Every method in the interface returns nothing, so one empty reply serves them all; a host
    // registration is acknowledged here without being recorded. This call also takes over the
    // invocation.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The one property left is RegisteredStatusNotifierItems: each entry is bus name and path
    // joined, the same form the registration signal carries.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& [bus, path] : self->items) g_variant_builder_add(&b, "s", (bus + path).c_str());
    return g_variant_builder_end(&b);
  }

  // Blocks for up to 60 seconds. An error reply, a timeout or a reply not of `reply_type` all come
  // back as null, with the error's details dropped; a null `reply_type` accepts any reply.
  // Floating `parameters` are consumed, and the caller must unref a non-null result.
  GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, bus.c_str(), path.c_str(), interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (error) g_error_free(error);
    return reply;
  }

  // Asks the item for its Menu property, the object path where its dbusmenu lives on the same bus
  // name. The result is empty when the call fails or the value is not of the object path type.
  std::optional<std::string> menu_path(const std::pair<std::string, std::string>& item) const {
    GVariant* reply = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  GError* error = nullptr;
  // The message bus flag makes GDBus do the bus's Hello exchange, which gives the connection its
  // unique name. If connecting fails, no loop or thread is created and `ok()` stays false.
  impl_->connection =
      g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (!impl_->connection) {
    if (error) g_error_free(error);
    return;
  }
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::mutex ready_mutex;
  std::condition_variable ready;
  bool registered = false;
  // `impl` is captured by value because the thread goes on using it after the constructor's locals
  // are gone; those are used only up to the notification.
  impl_->thread = std::thread([&, impl = impl_.get()] {
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this must come before the object is registered or the handlers would not
    // run on this loop.
    g_main_context_push_thread_default(impl->context);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
    impl->registration = g_dbus_connection_register_object(impl->connection, "/StatusNotifierWatcher",
                                                           info->interfaces[0], &vtable, impl, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go now.
    g_dbus_node_info_unref(info);
    {
      std::lock_guard lock(ready_mutex);
      registered = true;
    }
    ready.notify_all();
    g_main_loop_run(impl->loop);
    g_dbus_connection_unregister_object(impl->connection, impl->registration);
    g_main_context_pop_thread_default(impl->context);
  });
  {
    std::unique_lock lock(ready_mutex);
    ready.wait(lock, [&] { return registered; });
  }
  // Only once the object answers: an item that sees the name calls it at once.
  GVariant* reply = impl_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
  if (reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    // Flag 4 asks not to be queued for the name, and reply 1 means primary owner. If another
    // watcher already has the name the reply is 3, and `ok()` reports false.
    impl_->owned = result == 1;
    g_variant_unref(reply);
  }
}

// The thread is joined before the connection is closed, since it still unregisters the object on
// its way out, and before the loop and context it uses are released.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (impl_->loop) {
    g_main_loop_quit(impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
  }
  if (impl_->connection) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
}

bool StatusNotifierWatcher::ok() const { return impl_->owned; }

// Returns a copy, because a registration on the loop's thread may grow the list at any moment
// after the lock is released.
std::vector<std::pair<std::string, std::string>> StatusNotifierWatcher::items() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

std::optional<DbusMenuNode> StatusNotifierWatcher::menu(const std::pair<std::string, std::string>& item) const {
  auto path = impl_->menu_path(item);
  if (!path) return std::nullopt;
  const char* every_property[] = {nullptr};  // an empty list asks for all of them
  // Parent 0 is the menu's root and depth -1 asks for the whole tree beneath it. The reply type is
  // enforced by `call`, so the unpacking below can rely on its shape.
  GVariant* reply = impl_->call(item.first, *path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, every_property), "(u(ia{sv}av))");
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  DbusMenuNode out = parse_node(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// `id` is the one a node from `menu()` carries. True means the item answered the event without an
// error, not that the action behind the entry has finished.
bool StatusNotifierWatcher::click(const std::pair<std::string, std::string>& item, int32_t id) const {
  auto path = impl_->menu_path(item);
  if (!path) return false;
  GVariant* reply = impl_->call(item.first, *path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Goes to the item's own object rather than its menu; the two zeros are the screen position of the
// click.
bool StatusNotifierWatcher::secondary_activate(const std::pair<std::string, std::string>& item) const {
  GVariant* reply = impl_->call(item.first, item.second, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                g_variant_new("(ii)", 0, 0), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<std::string> StatusNotifierWatcher::item_id(const std::pair<std::string, std::string>& item) const {
  return text_property(item, "Id");
}

// Empty both when the call fails and when the property is not a string, so a caller cannot tell
// the two apart.
std::optional<std::string> StatusNotifierWatcher::text_property(const std::pair<std::string, std::string>& item,
                                                                const std::string& name) const {
  GVariant* reply = impl_->call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Searches depth first, the node itself before its children, so with duplicate labels the first in
// menu order wins. Labels are compared after mnemonics are removed: look for "Quit", not "_Quit".
// The pointer leads into the given tree and is valid only while that tree lives unchanged; null
// means no match.
const DbusMenuNode* find_label(const DbusMenuNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const auto& child : node.children)
    if (const auto* found = find_label(child, label)) return found;
  return nullptr;
}

}  // namespace nuvek::test
