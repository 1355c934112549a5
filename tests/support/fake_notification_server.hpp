#pragma once
// A fake notification server (org.freedesktop.Notifications) on a private
// session bus that the first use starts (dbus-daemon) and sets as this
// process's session bus; it records what it is asked, on a thread and
// connection of its own.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace velmora::test {

// The bus address; the daemon ends with the process.
std::string const& private_session_bus();

// A new connection of its own to the private bus (nullptr on failure), and
// the primary ownership of a name on it (true once owned).
GDBusConnection* connect_private_bus();
bool own_bus_name(GDBusConnection* conn, char const* name);

class fake_notification_server {
 public:
  struct call {
    std::string method;
    std::uint32_t id = 0;  // Notify: replaces_id; Close: the id
    std::string summary, body;
    std::uint32_t answered = 0;  // Notify: the id given back
  };

  // markup: whether it announces "body-markup". Returns once it owns its name.
  explicit fake_notification_server(bool markup);
  ~fake_notification_server();
  fake_notification_server(fake_notification_server const&) = delete;
  fake_notification_server& operator=(fake_notification_server const&) = delete;

  std::vector<call> calls();
  std::size_t notify_count();
  bool owned() const { return owned_; }

 private:
  void serve(void* ready);
  static void method(GDBusConnection*, char const*, char const*, char const*, char const* name,
                     GVariant* params, GDBusMethodInvocation* inv, void* self_ptr);

  bool const markup_;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;  // guards calls_ and next_id_
  std::vector<call> calls_;
  std::uint32_t next_id_ = 0;
  std::thread thread_;
};

}  // namespace velmora::test
