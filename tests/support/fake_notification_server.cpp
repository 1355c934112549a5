/*
 * Plays the desktop's notification service on a private bus, so that tests can read back what was
 * sent. The first use of the bus starts the daemon and points the process at it. Each fake then
 * runs a GLib loop on its own thread, where method answers the calls and records Notify and
 * CloseNotification under the mutex. The constructor waits until the loop exists and the attempt
 * to own the name is over, and the destructor ends the loop and joins.
 */
#include "tests/support/fake_notification_server.hpp"

#include <latch>
#include <map>
#include <memory>
#include <stdexcept>

#include <gio/gio.h>

#include "tests/support/probe_process.hpp"

namespace velmora::test {
namespace {

// GLib checks the arguments of an incoming call against this description before it calls the
// handler, so method can read the parameters by position without testing their types.
constexpr char const* introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
  </interface>
</node>)";

}  // namespace

// GLib keeps its session connection for the life of the process, so the
// bus lives as long.
std::string const& private_session_bus() {
  // The initializer of a local static runs once, even when several threads arrive together; if it
  // throws, the next call tries again.
  static std::string const address = [] {
    // Ended (killed and reaped) when the process exits.
    static auto const daemon = std::make_unique<probe_process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"}, "/",
        std::map<std::string, std::string>{});
    auto line = daemon->wait_line("unix:");
    if (!line) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line->c_str(), 1);
    // Opens GLib's shared session connection now, after the variable is set, so that later users
    // of it get this bus. The reference is kept on purpose.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // GLib would otherwise end the process when this connection closes, as it does when the daemon
    // goes away.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return *line;
  }();
  return address;
}

// Unlike g_bus_get_sync this does not share a connection, so the caller can close it without
// disturbing others. The reference belongs to the caller.
GDBusConnection* connect_private_bus() {
  return g_dbus_connection_new_for_address_sync(
      private_session_bus().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool own_bus_name(GDBusConnection* conn, char const* name) {
  // Owning the name is a call on the bus: once answered, clients reach us.
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r == nullptr) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

fake_notification_server::fake_notification_server(bool markup) : markup_(markup) {
  std::latch ready(1);
  // The latch lives on this stack frame, which is sound because the constructor does not leave
  // before serve has counted it down.
  thread_ = std::thread([this, &ready] { serve(&ready); });
  ready.wait();
}

fake_notification_server::~fake_notification_server() {
  g_main_loop_quit(loop_);
  thread_.join();
}

std::vector<fake_notification_server::call> fake_notification_server::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t fake_notification_server::notify_count() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto const& c : calls_) n += c.method == "Notify";
  return n;
}

void fake_notification_server::serve(void* ready) {
  GMainContext* ctx = g_main_context_new();
  // Must come before the object is registered: GLib delivers an object's method calls in the
  // context that was the thread's default at registration.
  g_main_context_push_thread_default(ctx);
  loop_ = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = connect_private_bus();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static GDBusInterfaceVTable const vtable = {
      reinterpret_cast<GDBusInterfaceMethodCallFunc>(&fake_notification_server::method),
      nullptr,
      nullptr,
      {}};
  // Registered before the name is requested, so a client that finds the name also finds the
  // object.
  guint const reg =
      conn ? g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                               node->interfaces[0], &vtable, this, nullptr, nullptr)
           : 0;
  owned_ = conn != nullptr && own_bus_name(conn, "org.freedesktop.Notifications");
  // Counted down on failure too, or the constructor would hang; owned() tells the outcome. loop_
  // and owned_ are set before this and need no lock afterwards.
  static_cast<std::latch*>(ready)->count_down();
  g_main_loop_run(loop_);
  if (conn != nullptr) {
    g_dbus_connection_unregister_object(conn, reg);
    // The bus releases the name when the connection closes, which lets a later fake own it.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

void fake_notification_server::method(GDBusConnection*, char const*, char const*, char const*,
                                      char const* name, GVariant* params,
                                      GDBusMethodInvocation* inv, void* self_ptr) {
  auto* self = static_cast<fake_notification_server*>(self_ptr);
  std::string const m = name;
  if (m == "GetCapabilities") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&b, "s", "body");
    if (self->markup_) g_variant_builder_add(&b, "s", "body-markup");
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(ssss)", "fake", "velmora", "1", "1.2"));
  } else if (m == "Notify") {
    call c;
    c.method = "Notify";
    char const* summary = nullptr;
    char const* body = nullptr;
    g_variant_get_child(params, 1, "u", &c.id);
    // "&s" lends a pointer into params, hence the copies into strings below.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    c.summary = summary;
    c.body = body;
    {
      std::lock_guard lock(self->mutex_);
      // A new notification (id 0) takes the next number, a replacement keeps its own. Ids 0, 0, 1
      // are answered 1, 2, 1, and next_id_ stays at 2.
      c.answered = c.id != 0 ? c.id : ++self->next_id_;
      // Recorded before the answer goes out, so a client that has its answer will find the call in
      // calls().
      self->calls_.push_back(c);
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", c.answered));
  } else if (m == "CloseNotification") {
    call c;
    c.method = "Close";
    g_variant_get(params, "(u)", &c.id);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(c);
    }
    // A null value sends an empty reply, which the caller still waits for.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

}  // namespace velmora::test
