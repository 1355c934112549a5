#include "app/front/gtk_front.hpp"

#include <utility>

#include <gio/gio.h>

#include "app/shell/headless_front.hpp"

namespace velmora::front {
namespace {

// The indicator library's own fallback to an XEmbed icon (taken when no
// StatusNotifier host answers) faults inside the library on this desktop
// stack, so the program shows its icon only where a host is on the session
// bus and otherwise keeps the menu as a model.
bool status_notifier_host_running(std::shared_ptr<spdlog::logger> const& log) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (log) log->warn("no session bus ({}): no tray icon", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else if (error != nullptr) {
    g_error_free(error);
  }
  if (!owned && log) log->warn("no StatusNotifier host on the session bus: no tray icon");
  return owned != FALSE;
}

}  // namespace

gtk_front::gtk_front(options opts, defaults_store const& defaults,
                     std::shared_ptr<spdlog::logger> log)
    : strings_(opts.resources), alerts_(strings_, opts.app_name, log) {
  if (status_notifier_host_running(log)) {
    menu_ = std::make_unique<gtk_status_menu>(
        gtk_status_menu::options{
            .resources = opts.resources, .indicator_id = opts.identifier, .title = opts.app_name},
        defaults, log);
  } else {
    menu_ = std::make_unique<headless_status_menu>();
  }
  about_.resources = std::move(opts.resources);
  about_.log = std::move(log);
}

desktop_front gtk_front::front(std::function<tutorial_state&()> tutorial) {
  return {.menu = menu_.get(), .about = &about_, .alerts = &alerts_, .tutorial = std::move(tutorial)};
}

void gtk_front::lazy_about::show() {
  if (!window) {
    if (browser == nullptr) {
      if (log) log->warn("about window: asked for before the browser is there");
      return;
    }
    window = std::make_unique<gtk_about_window>(gtk_about_window::options{.resources = resources},
                                                *browser, log);
  }
  window->show();
}

}  // namespace velmora::front
