/*
 * Plays the panel's side of the tray protocol over D-Bus. A thread of its own serves the watcher
 * object and collects registrations and menu revisions under a mutex, while the test's thread
 * reads them and makes blocking calls to the item that registered first. Menu reads and clicks go
 * in steps: find the item, ask it for its menu object, then call that object. The constructor
 * waits until the thread has finished its setup, and the destructor stops the loop and joins the
 * thread.
 */
#include "tests/front/fake_tray_host.hpp"

#include <latch>

#include <gio/gio.h>

#include "tests/support/fake_notification_server.hpp"

namespace velmora::test {
namespace {

constexpr char const* introspection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Bounds each blocking call. A call that runs past it returns null, which the readers turn into an
// empty answer or false.
constexpr int call_timeout_ms = 30000;

}  // namespace

// Callbacks for GDBus, nested here so that they can reach the host's private members. They run on
// the serving thread and get the host through the user data pointer.
struct fake_tray_host::calls {
  static void method(GDBusConnection*, char const* sender, char const*, char const*,
                     char const* name, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    auto* host = static_cast<fake_tray_host*>(self);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      char const* service = nullptr;
      // The string is borrowed from the parameters and copied when stored. From sender ":1.7",
      // "/my/item" is stored as ":1.7" with "/my/item", while "org.my.Item" is stored as that name
      // with the default path.
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(host->mutex_);
      // A service that is an object path lives on the sender's connection.
      if (service[0] == '/')
        host->registered_.emplace_back(sender, service);
      else
        host->registered_.emplace_back(service, "/StatusNotifierItem");
    }
    // Both methods get this empty reply; without it the caller would wait until its own timeout.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* property(GDBusConnection*, char const*, char const*, char const*,
                            char const* name, GError**, gpointer) {
    std::string_view const n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
  static void layout_updated(GDBusConnection*, char const*, char const*, char const*, char const*,
                             GVariant* params, gpointer self) {
    auto* host = static_cast<fake_tray_host*>(self);
    guint32 revision = 0;
    gint32 parent = 0;
    g_variant_get(params, "(ui)", &revision, &parent);
    std::lock_guard lock(host->mutex_);
    host->updates_.push_back(revision);
  }
};

namespace {

// Reads one menu entry. Properties that are not sent keep the struct's defaults, so an entry
// without "enabled" counts as enabled. Nested entries are unpacked but not followed.
dbus_menu_item read_item(GVariant* v) {
  dbus_menu_item item;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &item.id, &props, &children);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  char const* key = nullptr;
  GVariant* value = nullptr;
  // The loop releases each value before fetching the next, so strings are copied into the item at
  // once.
  while (g_variant_iter_loop(&it, "{&sv}", &key, &value)) {
    std::string_view const k(key);
    if (k == "label") item.label = g_variant_get_string(value, nullptr);
    if (k == "type") item.type = g_variant_get_string(value, nullptr);
    if (k == "enabled") item.enabled = g_variant_get_boolean(value);
    if (k == "visible") item.visible = g_variant_get_boolean(value);
    if (k == "toggle-type") item.toggle_type = g_variant_get_string(value, nullptr);
    if (k == "toggle-state") item.toggle_state = g_variant_get_int32(value);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return item;
}

}  // namespace

fake_tray_host::fake_tray_host() {
  // The latch lives on this stack frame, so the thread must not touch it after counting down.
  std::latch ready(1);
  thread_ = std::thread([this, &ready] { serve(&ready); });
  ready.wait();
}

fake_tray_host::~fake_tray_host() {
  g_main_loop_quit(loop_);
  // Joining first means no callback can still be using the mutex or the vectors when they are
  // destroyed.
  thread_.join();
}

void fake_tray_host::serve(void* ready) {
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers callbacks to the context that is the thread's default at registration, so this
  // comes before the object and the subscription are set up.
  g_main_context_push_thread_default(ctx);
  loop_ = g_main_loop_new(ctx, FALSE);
  conn_ = connect_private_bus();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static GDBusInterfaceVTable const vtable = {&calls::method, &calls::property, nullptr, {}};
  guint reg = 0;
  guint sub = 0;
  if (conn_ != nullptr) {
    reg = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0],
                                            &vtable, this, nullptr, nullptr);
    // No sender or path is given, so layout signals from any menu on the bus are recorded.
    sub = g_dbus_connection_signal_subscribe(
        conn_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &calls::layout_updated, this, nullptr);
    // The name is taken after the object is registered, so a client that sees the name finds the
    // object behind it.
    owned_ = own_bus_name(conn_, "org.kde.StatusNotifierWatcher");
  }
  // Reached even without a connection, so the constructor cannot hang; owned() is then false. The
  // fields set above are visible to the constructing thread from here on.
  static_cast<std::latch*>(ready)->count_down();
  g_main_loop_run(loop_);
  if (conn_ != nullptr) {
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    g_dbus_connection_unregister_object(conn_, reg);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

std::vector<std::string> fake_tray_host::registered() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto const& [bus, path] : registered_) out.push_back(bus + path);
  return out;
}

std::vector<std::uint32_t> fake_tray_host::layout_updates() {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::pair<std::string, std::string> fake_tray_host::item() {
  std::lock_guard lock(mutex_);
  // Entries are only ever appended, so once an item has registered, this answer stays the same.
  return registered_.empty() ? std::pair<std::string, std::string>{} : registered_.front();
}

std::optional<std::string> fake_tray_host::menu_path() {
  auto const [bus, path] = item();
  if (bus.empty()) return std::nullopt;
  GVariant* r = g_dbus_connection_call_sync(
      conn_, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  // A "Menu" value of another type, such as a plain string, counts as no menu.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::optional<dbus_menu_layout> fake_tray_host::layout() {
  // Looked up separately from the menu path, yet both refer to the same first item. If none has
  // registered, the menu path is empty and the function stops there.
  auto const bus = item().first;
  auto const menu = menu_path();
  if (!menu) return std::nullopt;
  char const* all_properties[] = {nullptr};
  // Asks for the root, id 0, at unlimited depth, -1; the empty name list means all properties.
  GVariant* r = g_dbus_connection_call_sync(
      conn_, bus.c_str(), menu->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, all_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
  if (r == nullptr) return std::nullopt;
  dbus_menu_layout out;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &out.revision, &root);
  // Index 2 is the children array, after the root's id and properties. Each child comes wrapped in
  // a variant and has to be unboxed before it is read.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out.items.push_back(read_item(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

bool fake_tray_host::click(std::int32_t id) {
  auto const bus = item().first;
  auto const menu = menu_path();
  if (!menu) return false;
  GVariant* r = g_dbus_connection_call_sync(
      conn_, bus.c_str(), menu->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
  // True means the menu answered the event, not that the entry's action has had its effect.
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace velmora::test
