/*
 * Lets a test press keys in GTK windows and learn when they have been drawn. Key events are built
 * by hand and given straight to GTK's event dispatcher. Waiting for a frame and catching a dialog
 * both rest on the "draw" signal. next_dialog chains three callbacks, mapped, drawn and act, which
 * share the object through the user pointer, so the main loop has to run before the action can
 * happen.
 */
#include "tests/front/front_widgets.hpp"

#include <gtk/gtk.h>

namespace velmora::test {

void send_key(GtkWidget* widget, unsigned keyval) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = gtk_widget_get_window(top);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    // The event owns a reference to its window, which gdk_event_free() drops; without the extra
    // reference each event would take one away from the live window.
    ev->key.window = GDK_WINDOW(g_object_ref(window));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    // A keyval that no key of the current layout produces leaves n at 0, and the event then goes
    // out with the keyval alone.
    if (n > 0) {
      ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      ev->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(keys);
}

namespace {

gboolean note_drawn(GtkWidget*, cairo_t*, gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return FALSE;
}

}  // namespace

bool wait_drawn(glib_main_loop& loop, GtkWidget* widget, std::chrono::milliseconds limit) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  bool drawn = false;
  gulong const id = g_signal_connect_after(top, "draw", G_CALLBACK(note_drawn), &drawn);
  gtk_widget_queue_draw(top);
  // The handler writes to a local variable, so it is disconnected below on success and on timeout
  // alike.
  bool const ok = loop.run_until([&] { return drawn && gtk_widget_get_mapped(top); }, limit);
  g_signal_handler_disconnect(top, id);
  return ok;
}

struct next_dialog::callbacks {
  static gboolean mapped(GSignalInvocationHint*, guint, GValue const* params, gpointer self_ptr) {
    auto* self = static_cast<next_dialog*>(self_ptr);
    auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    // The hook sees the "map" signal of every widget, so it filters here and keeps only the first
    // message dialog. TRUE keeps the hook installed.
    if (self->dialog_ != nullptr || !GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
    self->dialog_ = widget;
    g_signal_connect_after(widget, "draw", G_CALLBACK(&callbacks::drawn), self);
    gtk_widget_queue_draw(widget);
    return TRUE;
  }
  static gboolean drawn(GtkWidget* widget, cairo_t*, gpointer self_ptr) {
    // Disconnecting first means that further redraws of the dialog cannot queue the action a
    // second time.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&callbacks::drawn),
                                         self_ptr);
    // After this frame is on screen, not inside its drawing.
    g_idle_add(&callbacks::act, self_ptr);
    return FALSE;
  }
  static gboolean act(gpointer self_ptr) {
    auto* self = static_cast<next_dialog*>(self_ptr);
    // Set before the call, so acted() is already true while the action runs.
    self->acted_ = true;
    self->action_(self->dialog_);
    return G_SOURCE_REMOVE;
  }
};

next_dialog::next_dialog(std::function<void(GtkWidget*)> action) : action_(std::move(action)) {
  map_signal_ = g_signal_lookup("map", GTK_TYPE_WIDGET);
  hook_ = g_signal_add_emission_hook(map_signal_, 0, &callbacks::mapped, this, nullptr);
}

next_dialog::~next_dialog() { g_signal_remove_emission_hook(map_signal_, hook_); }

namespace {

void collect_labels(GtkWidget* w, std::string& out) {
  if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w)) {
    char const* text = gtk_label_get_text(GTK_LABEL(w));
    if (text != nullptr && *text != '\0') {
      if (!out.empty()) out += "\n";
      out += text;
    }
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l != nullptr; l = l->next) collect_labels(GTK_WIDGET(l->data), out);
    // Frees only the list cells; the children still belong to the container.
    g_list_free(children);
  }
}

}  // namespace

std::string dialog_text(GtkWidget* dialog) {
  std::string out;
  // Starting at the message area leaves the button labels out of the text.
  collect_labels(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)), out);
  return out;
}

}  // namespace velmora::test
