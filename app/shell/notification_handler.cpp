#include "app/shell/notification_handler.hpp"

#include <cstdio>
#include <optional>

#include <glib.h>
#include <libnotify/notify.h>

#include "app/shell/bundle_info.hpp"

namespace velmora {

struct notification_handler::state {
  std::shared_ptr<spdlog::logger> log;
  std::chrono::milliseconds delay{};
  // Loop thread only:
  NotifyNotification* shown = nullptr;
  guint timer = 0;
  std::string title, message, label;
  std::optional<bool> markup;  // the server's "body-markup"; asked once

  ~state() {
    if (timer != 0) g_source_remove(timer);
    if (shown != nullptr) g_object_unref(shown);
  }

  void log_line() const {
    if (log)
      log->info("Notification: {}: {}", title, message);
    else
      std::fprintf(stderr, "velmora: %s: %s\n", title.c_str(), message.c_str());
  }

  // True when a server is there; asks for its capabilities once.
  bool server() {
    if (markup) return true;
    if (!notify_is_initted() && !notify_init(bundle_info::app_name().c_str())) return false;
    GList* caps = notify_get_server_caps();
    if (caps == nullptr) return false;
    bool m = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (g_strcmp0(static_cast<char const*>(c->data), "body-markup") == 0) m = true;
    }
    g_list_free_full(caps, g_free);
    markup = m;
    return true;
  }

  void show() {
    timer = 0;
    if (!server()) return log_line();
    std::string body = label.empty() ? message : label + "\n" + message;
    if (*markup) {
      gchar* esc = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = esc;
      g_free(esc);
    }
    if (shown == nullptr) {
      shown = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    } else {
      notify_notification_update(shown, title.c_str(), body.c_str(), nullptr);
    }
    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
      if (log) log->warn("Notification not shown: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
      log_line();
    }
  }

  static gboolean fire(gpointer self) {
    try {
      static_cast<state*>(self)->show();
    } catch (std::exception const& e) {
      std::fprintf(stderr, "%s uncaught exception %s\n", __PRETTY_FUNCTION__, e.what());
    }
    return G_SOURCE_REMOVE;
  }
};

notification_handler::notification_handler(main_loop& loop, std::shared_ptr<spdlog::logger> log,
                                           std::chrono::milliseconds delay)
    : state_(std::make_shared<state>()), loop_(loop) {
  state_->log = std::move(log);
  state_->delay = delay;
}

notification_handler::~notification_handler() = default;

void notification_handler::post(std::string const& title, std::string const& message,
                                std::string const&, std::string const& label) {
  std::weak_ptr<state> weak = state_;
  loop_.post([weak, title, message, label] {
    auto s = weak.lock();
    if (!s) return;
    s->title = title;
    s->message = message;
    s->label = label;
    if (s->timer == 0)
      s->timer = g_timeout_add(static_cast<guint>(s->delay.count()), &state::fire, s.get());
  });
}

void notification_handler::clear() {
  std::weak_ptr<state> weak = state_;
  loop_.post([weak] {
    auto s = weak.lock();
    if (!s) return;
    if (s->timer != 0) {
      g_source_remove(s->timer);
      s->timer = 0;
    }
    if (s->shown != nullptr) notify_notification_close(s->shown, nullptr);
  });
}

}  // namespace velmora
