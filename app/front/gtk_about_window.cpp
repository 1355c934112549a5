/*
 * Builds the about window from the interface file, turns two of its labels into links and hands
 * clicks on them to the browser controller. The constructor does all the setup; show() and hide()
 * only change the visibility of that one window. Without a display window_ stays null, which the
 * other methods test before they touch GTK.
 */
#include "app/front/gtk_about_window.hpp"

#include <utility>

#include <gtk/gtk.h>

#include "app/shell/browser_controller.hpp"
#include "app/shell/bundle_info.hpp"

#ifndef VELMORA_WEB_SITE
#define VELMORA_WEB_SITE "https://www.velmora.net"
#endif

namespace velmora::front {

std::string default_web_site() { return VELMORA_WEB_SITE; }

struct gtk_about_window::callbacks {
  static gboolean activate_link(GtkLabel*, gchar* uri, gpointer self_ptr) {
    auto* self = static_cast<gtk_about_window*>(self_ptr);
    if (!self->browser_.open_url(uri) && self->log_) self->log_->warn("about: cannot open {}", uri);
    return TRUE;  // handled: GTK's own opener is not used
  }
};

void gtk_about_window::builder_deleter::operator()(void* b) const { g_object_unref(b); }

gtk_about_window::gtk_about_window(options const& opts, browser_controller& browser,
                                   std::shared_ptr<spdlog::logger> log)
    : browser_(browser),
      log_(std::move(log)),
      privacy_url_(opts.web_site + "/legal/privacy"),
      terms_url_(opts.web_site + "/legal/terms-of-use"),
      version_line_("Version " + bundle_info::release_version() + "." +
                    bundle_info::bundle_version()) {
  if (gdk_display_get_default() == nullptr) return;
  builder_.reset(gtk_builder_new());
  auto* builder = static_cast<GtkBuilder*>(builder_.get());
  auto const file = (opts.resources / "ui" / "About.ui").string();
  GError* error = nullptr;
  if (gtk_builder_add_from_file(builder, file.c_str(), &error) == 0) {
    if (log_) log_->error("about: cannot load {}: {}", file, error->message);
    g_error_free(error);
  }
  // After a failed load this lookup finds nothing, and a plain top-level window takes the place of
  // the missing one.
  GObject* window = gtk_builder_get_object(builder, "AboutWindow");
  window_ = window != nullptr && GTK_IS_WINDOW(window) ? GTK_WIDGET(window)
                                                       : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // This reference belongs to the object and keeps window_ valid through gtk_widget_destroy until
  // the destructor releases it.
  g_object_ref_sink(window_);
  // Closing hides; the window is shown again by the next show().
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  make_link(label("lblPrivacy"), privacy_url_);
  make_link(label("lblTerms"), terms_url_);
  if (GtkWidget* version = label("lblVersion"))
    gtk_label_set_text(GTK_LABEL(version), version_line_.c_str());
}

gtk_about_window::~gtk_about_window() {
  if (window_ == nullptr) return;
  // The link handlers carry this as their data, so they go before the object does. label() still
  // works here because builder_ is released only after the destructor's body.
  for (char const* name : {"lblPrivacy", "lblTerms"}) {
    if (GtkWidget* l = label(name)) g_signal_handlers_disconnect_by_data(l, this);
  }
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

// The result is borrowed, and null when the name is absent or is not a label, so callers test it.
GtkWidget* gtk_about_window::label(char const* name) const {
  if (!builder_) return nullptr;
  GObject* o = gtk_builder_get_object(static_cast<GtkBuilder*>(builder_.get()), name);
  return o != nullptr && GTK_IS_LABEL(o) ? GTK_WIDGET(o) : nullptr;
}

void gtk_about_window::make_link(GtkWidget* label, std::string const& url) {
  if (label == nullptr) return;
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  // An invalid URL leaves the label as plain, selectable text with no handler.
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  // The label's present text becomes the link text. Both values are escaped, so an ampersand in
  // either cannot break the markup.
  gchar* markup = g_markup_printf_escaped("<a href=\"%s\">%s</a>", url.c_str(),
                                          gtk_label_get_text(GTK_LABEL(label)));
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  g_signal_connect(label, "activate-link", G_CALLBACK(&callbacks::activate_link), this);
}

void gtk_about_window::show() {
  // The log tells which version the user was shown (and is all there is
  // without a display).
  if (log_) log_->info("{}", version_line_);
  if (window_ == nullptr) return;
  gtk_window_present(GTK_WINDOW(window_));
  // The first selectable label takes the focus, which would select its text.
  for (char const* name : {"lblPrivacy", "lblTerms"}) {
    if (GtkWidget* l = label(name)) gtk_label_select_region(GTK_LABEL(l), 0, 0);
  }
}

void gtk_about_window::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

}  // namespace velmora::front
