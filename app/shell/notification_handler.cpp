#include "app/shell/notification_handler.hpp"

#include <cstdio>
#include <optional>

#include <glib.h>
#include <libnotify/notify.h>

#include "app/shell/bundle_info.hpp"
#include "app/shell/glib_main_loop.hpp"

namespace velmora {

// The handler's thread only.
struct notification_handler::state {
  std::shared_ptr<spdlog::logger> log;
  std::chrono::milliseconds delay{};
  GMainContext* context = nullptr;
  NotifyNotification* shown = nullptr;
  GSource* timer = nullptr;
  std::string title, message, label;
  std::optional<bool> markup;  // the server's "body-markup"; asked once

  ~state() {
    stop_timer();
    if (shown != nullptr) g_object_unref(shown);
  }

  void stop_timer() {
    if (timer == nullptr) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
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

  void schedule() {
    if (timer != nullptr) return;  // the pending one shows the newest text
    timer = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(timer, &state::fire, this, nullptr);
    g_source_attach(timer, context);
  }

  static gboolean fire(gpointer self) {
    auto* s = static_cast<state*>(self);
    g_source_unref(s->timer);
    s->timer = nullptr;
    try {
      s->show();
    } catch (std::exception const& e) {
      std::fprintf(stderr, "%s uncaught exception %s\n", __PRETTY_FUNCTION__, e.what());
    }
    return G_SOURCE_REMOVE;
  }
};

notification_handler::notification_handler(std::shared_ptr<spdlog::logger> log,
                                           std::chrono::milliseconds delay) {
  std::latch ready(1);
  thread_ = std::thread([this, &ready, log = std::move(log), delay] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      glib_main_loop loop;  // on this thread's own context
      state s;
      s.log = log;
      s.delay = delay;
      s.context = context;
      loop_ = &loop;
      state_ = &s;
      ready.count_down();
      loop.run();
      // A loop ended early (an escaping exception) stays until the handler
      // goes: posts to it are dropped.
      finish_.wait();
    }
    // libnotify keeps its D-Bus proxy, bound to this thread's context, for
    // the process: let a later handler make its own.
    if (notify_is_initted()) notify_uninit();
    // The proxy's clean-up runs as callbacks of this context: let them run.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  ready.wait();
}

notification_handler::~notification_handler() {
  loop_->quit();
  finish_.count_down();
  thread_.join();
}

void notification_handler::post(std::string const& title, std::string const& message,
                                std::string const&, std::string const& label) {
  loop_->post([s = state_, title, message, label] {
    s->title = title;
    s->message = message;
    s->label = label;
    s->schedule();
  });
}

void notification_handler::clear() {
  loop_->post([s = state_] {
    s->stop_timer();
    if (s->shown != nullptr) notify_notification_close(s->shown, nullptr);
  });
}

}  // namespace velmora
