#pragma once
// A StatusNotifier host for tests on the private session bus: it owns
// org.kde.StatusNotifierWatcher, records the items that register, and reads
// an item's menu the way a panel does (the item's "Menu" property,
// com.canonical.dbusmenu GetLayout and Event). It runs on a thread and
// connection of its own; its calls block the calling thread, so a test
// whose main loop serves the menu makes them through call_pumping.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/glib_main_loop.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace velmora::test {

struct dbus_menu_item {
  std::int32_t id = 0;
  std::string type;   // "" or "separator"
  std::string label;  // as sent ("__" stands for one shown "_")
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "" or "checkmark"
  std::int32_t toggle_state = -1;
};

struct dbus_menu_layout {
  std::uint32_t revision = 0;
  std::vector<dbus_menu_item> items;  // the root's children, in order
};

class fake_tray_host {
 public:
  fake_tray_host();  // returns once it owns the watcher's name
  ~fake_tray_host();
  fake_tray_host(fake_tray_host const&) = delete;
  fake_tray_host& operator=(fake_tray_host const&) = delete;

  bool owned() const { return owned_; }
  // "<bus name><object path>" of each registration, in order.
  std::vector<std::string> registered();

  // The menu object of the first registered item (blocking).
  std::optional<std::string> menu_path();
  std::optional<dbus_menu_layout> layout();
  bool click(std::int32_t id);
  // Revisions of the LayoutUpdated signals seen so far.
  std::vector<std::uint32_t> layout_updates();

 private:
  struct calls;
  void serve(void* ready);
  std::pair<std::string, std::string> item();  // bus name, object path

  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::mutex mutex_;  // guards registered_, updates_
  std::vector<std::pair<std::string, std::string>> registered_;
  std::vector<std::uint32_t> updates_;
  std::thread thread_;
};

// Runs fn on another thread while the main loop turns; fn's answer, or
// nothing when it takes longer than limit.
template <class F>
auto call_pumping(glib_main_loop& loop, F fn,
                  std::chrono::milliseconds limit = std::chrono::seconds(30))
    -> std::optional<decltype(fn())> {
  auto answer = std::async(std::launch::async, std::move(fn));
  bool const ready = loop.run_until(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  if (!ready) return std::nullopt;
  return answer.get();
}

}  // namespace velmora::test
