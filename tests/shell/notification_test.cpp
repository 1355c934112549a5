// Notifications against a fake notification server of our own on a private
// session bus (dbus-daemon started by the test): one reused notification,
// escaping by the server's capabilities, closing, and a log line when no
// server is there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "app/shell/glib_main_loop.hpp"
#include "app/shell/notification_handler.hpp"
#include "tests/shell/probe_process.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// One private bus per test process; GLib keeps its session connection for
// the life of the process, so the bus lives as long.
std::string const& private_session_bus() {
  static std::string const address = [] {
    // Ended (killed and reaped) when the test process exits.
    static auto const daemon = std::make_unique<probe_process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"}, "/",
        std::map<std::string, std::string>{});
    auto line = daemon->wait_line("unix:");
    if (!line) throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line->c_str(), 1);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return *line;
  }();
  return address;
}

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

// org.freedesktop.Notifications on its own connection and thread, recording
// what it is asked.
class fake_notification_server {
 public:
  struct call {
    std::string method;
    std::uint32_t id = 0;          // Notify: replaces_id; Close: the id
    std::string summary, body;
    std::uint32_t answered = 0;    // Notify: the id given back
  };

  explicit fake_notification_server(bool markup) : markup_(markup) {
    std::latch ready(1);
    thread_ = std::thread([this, &ready] { serve(ready); });
    ready.wait();
  }
  ~fake_notification_server() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool owned() const { return owned_; }

 private:
  void serve(std::latch& ready) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        private_session_bus().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static GDBusInterfaceVTable const vtable = {&fake_notification_server::method, nullptr, nullptr, {}};
    guint reg = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications",
                                                  node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Owning the name is a call on the bus: done, the server is reachable.
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r != nullptr) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
    ready.count_down();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(conn, reg);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void method(GDBusConnection*, char const*, char const*, char const*, char const* name,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<fake_notification_server*>(self_ptr);
    std::string const m = name;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      if (self->markup_) g_variant_builder_add(&b, "s", "body-markup");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "velmora", "1", "1.2"));
    } else if (m == "Notify") {
      call c;
      c.method = "Notify";
      char const *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      c.id = replaces;
      c.summary = summary;
      c.body = body;
      std::lock_guard lock(self->mutex_);
      c.answered = replaces != 0 ? replaces : ++self->next_id_;
      self->calls_.push_back(c);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", c.answered));
    } else if (m == "CloseNotification") {
      call c;
      c.method = "Close";
      g_variant_get(params, "(u)", &c.id);
      {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(c);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  bool const markup_;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;  // guards calls_ and next_id_
  std::vector<call> calls_;
  std::uint32_t next_id_ = 0;
  std::thread thread_;
};

TEST(Notifications, OneReusedNotificationEscapedForMarkupServersAndClosedByClear) {
  private_session_bus();
  glib_main_loop loop;
  {
    fake_notification_server server(true);
    ASSERT_TRUE(server.owned());
    notification_handler notes(loop, nullptr);
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] { notes.post("T" + std::to_string(t), "m", "cat", ""); });
    }
    posters.clear();  // joined
    auto notified = [&](std::string const& summary) {
      for (auto const& c : server.calls()) {
        if (c.method == "Notify" && c.summary == summary) return true;
      }
      return false;
    };
    // Shown, then a later one: the same notification, replaced.
    ASSERT_TRUE(loop.run_until([&] { return !server.calls().empty(); }, 20s));
    notes.post("last", "a & <b>", "cat", "L<1>");
    ASSERT_TRUE(loop.run_until([&] { return notified("last"); }, 20s));
    auto calls = server.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().id, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].id, calls.front().answered);
    EXPECT_EQ(calls.back().body, "L&lt;1&gt;\na &amp; &lt;b&gt;");
    notes.clear();
    ASSERT_TRUE(loop.run_until([&] { return server.calls().back().method == "Close"; }, 20s));
    EXPECT_EQ(server.calls().back().id, calls.front().answered);
  }
  {
    fake_notification_server server(false);
    ASSERT_TRUE(server.owned());
    notification_handler notes(loop, nullptr);
    notes.post("plain", "a & <b>", "cat", "L<1>");
    ASSERT_TRUE(loop.run_until([&] { return !server.calls().empty(); }, 20s));
    EXPECT_EQ(server.calls().at(0).body, "L<1>\na & <b>");
    EXPECT_EQ(server.calls().at(0).id, 0u);
  }
  // No server on the bus: a log line.
  log_capture log("Shell");
  notification_handler notes(loop, log.logger());
  notes.post("Torrent Added", "x", "cat", "");
  EXPECT_TRUE(loop.run_until([&] { return log.count_containing("Torrent Added: x") == 1; }, 20s));
}

}  // namespace
}  // namespace velmora::test
