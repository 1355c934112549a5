/*
 * Keeps a GTK menu in step with a list of entries and shows it through an app indicator.
 * Construction records the interface file's items in fixed_ and, at the same indexes,
 * fixed_widgets_. After that refresh() gathers the current rows and flags, gets the complete next
 * list from menu_for_opening, and render() alters only the widgets that differ. It runs on
 * contents_changed() and whenever the menu is shown. Clicks travel the other way, through
 * callbacks::activate to handler_ as a code. Without a display only model_ is kept up to date.
 */
#include "app/front/gtk_status_menu.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pango/pangocairo.h>

#include "app/shell/defaults_store.hpp"

namespace velmora::front {
namespace {

// The interface file's handler names and the codes they send.
constexpr std::array<std::pair<std::string_view, int>, 6> action_codes{{
    {"about", menu_about},
    {"open", menu_open},
    {"showDockIcon", menu_show_dock_icon},
    {"preferences", menu_preferences},
    {"tutorial", menu_tutorial},
    {"quit", menu_quit},
}};

constexpr char const* code_key = "velmora-code";  // code + 1 on the item
constexpr char const* quit_item_name = "QuitMenu";
constexpr char const* menu_name = "StatusMenu";

// An item without stored data reads as 0 and so gives -1, no action. The shift by one keeps code
// 0, stored as 1, apart from that case.
int code_of(GObject* item) { return GPOINTER_TO_INT(g_object_get_data(item, code_key)) - 1; }

// Unblocks on destruction: activations from our own changes are not the user's.
class rendering_guard {
 public:
  // The destructor sets the flag to false, not to its earlier value, so two guards on one flag
  // must not overlap.
  explicit rendering_guard(bool& flag) : flag_(flag) { flag_ = true; }
  ~rendering_guard() { flag_ = false; }
  rendering_guard(rendering_guard const&) = delete;
  rendering_guard& operator=(rendering_guard const&) = delete;

 private:
  bool& flag_;
};

// Puts folder on the default icon theme's search path unless it is there.
// The indicator library's XEmbed fallback does the same when it makes its
// icon, but its search of that list runs past the list's end when the
// folder is missing (a read of freed or unmapped memory); with the folder
// already there the search stops at it.
void add_icon_folder(std::string const& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  // The call returns a copy of the list, which is freed here as soon as it has been searched.
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path[i], folder.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

struct gtk_status_menu::callbacks {
  static void activate(GtkMenuItem* item, gpointer self_ptr) {
    auto* self = static_cast<gtk_status_menu*>(self_ptr);
    // Setting a check item's state from code emits "activate" just as a click does; without this
    // test render() would trigger the user's action.
    if (self->rendering_) return;
    int const code = code_of(G_OBJECT(item));
    if (code >= 0 && self->handler_) self->handler_(code);
  }
  static void show(GtkWidget*, gpointer self_ptr) {
    static_cast<gtk_status_menu*>(self_ptr)->refresh();
  }
  static void connect(GtkBuilder*, GObject* object, gchar const* signal_name,
                      gchar const* handler_name, GObject*, GConnectFlags, gpointer self_ptr) {
    auto* self = static_cast<gtk_status_menu*>(self_ptr);
    // The handler name in the interface file is a key into action_codes, not the name of a C
    // function. An unknown name is logged and its item stays without a code.
    for (auto const& [name, code] : action_codes) {
      if (name != handler_name) continue;
      g_object_set_data(object, code_key, GINT_TO_POINTER(code + 1));
      g_signal_connect(object, signal_name, G_CALLBACK(&callbacks::activate), self);
      return;
    }
    if (self->log_) self->log_->warn("status menu: no action named {}", handler_name);
  }
};

gtk_status_menu::gtk_status_menu(options opts, defaults_store const& defaults,
                                 std::shared_ptr<spdlog::logger> log)
    : opts_(std::move(opts)), defaults_(defaults), log_(std::move(log)) {
  load_interface();
  // The model starts with the fixed items alone; the first render() adds the rows and their
  // separator.
  model_ = fixed_;
}

gtk_status_menu::~gtk_status_menu() {
  // The indicator goes first because it uses the menu. The handlers are disconnected before the
  // menu is destroyed, so no signal can call back into this object while it is being taken apart.
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    for (GtkWidget* w : fixed_widgets_) g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (builder_ != nullptr) g_object_unref(builder_);
}

void gtk_status_menu::load_interface() {
  if (gdk_display_get_default() == nullptr) {
    if (log_) log_->info("status menu: no display, the menu is kept as a model only");
    return;
  }
  builder_ = gtk_builder_new();
  auto const file = (opts_.resources / "ui" / "StatusMenu.ui").string();
  GError* error = nullptr;
  if (gtk_builder_add_from_file(builder_, file.c_str(), &error) == 0) {
    if (log_) log_->error("status menu: cannot load {}: {}", file, error->message);
    g_error_free(error);
  }
  GObject* menu = gtk_builder_get_object(builder_, menu_name);
  // When the file or the object is missing, an empty menu stands in and the later code needs no
  // special case.
  menu_ = menu != nullptr && GTK_IS_MENU(menu) ? GTK_WIDGET(menu) : gtk_menu_new();
  g_object_ref_sink(menu_);
  // This must come before the loop below, which reads the codes that connect() stores on the
  // items.
  gtk_builder_connect_signals_full(builder_, &callbacks::connect, this);

  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  // The child count stands for "quit item not found yet". If it is never found, the torrent rows
  // go at the end.
  torrent_index_ = g_list_length(children);
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    menu_entry e;
    char const* name = gtk_buildable_get_name(GTK_BUILDABLE(w));
    e.id = name != nullptr ? name : "";
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      e.type = menu_entry::kind::separator;
    } else if (GTK_IS_MENU_ITEM(w)) {
      char const* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      e.title = label != nullptr ? label : "";
      e.code = code_of(G_OBJECT(w));
      if (GTK_IS_CHECK_MENU_ITEM(w))
        e.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    }
    // fixed_.size() is the index of the current item, since it has not been added yet. With the
    // quit item fourth of five, torrent_index_ goes from 5 to 3, and a later item of the same name
    // no longer matches the count.
    if (e.id == quit_item_name && torrent_index_ == g_list_length(children))
      torrent_index_ = fixed_.size();
    fixed_.push_back(std::move(e));
    fixed_widgets_.push_back(w);
  }
  // Frees just the list cells; the widgets belong to the menu.
  g_list_free(children);
  g_signal_connect(menu_, "show", G_CALLBACK(&callbacks::show), this);
}

void gtk_status_menu::setup_status_menu(std::function<void(int code)> handler) {
  handler_ = std::move(handler);
  // A repeated call replaces the handler but keeps the existing indicator. Without a menu the
  // handler is still stored.
  if (menu_ == nullptr || indicator_ != nullptr) return;
  auto const icons = (opts_.resources / "icons").string();
  add_icon_folder(icons);
  indicator_ =
      app_indicator_new_with_path(opts_.indicator_id.c_str(), "icon_menu",
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons.c_str());
  app_indicator_set_title(indicator_, opts_.title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A new indicator is passive; it is made active last, once its title and menu are in place.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void gtk_status_menu::set_tutorial_enable_handler(std::function<bool()> handler) {
  tutorial_enable_handler_ = std::move(handler);
}

void gtk_status_menu::set_drop_handler(
    std::function<void(std::vector<std::string> const&)> handler) {
  drop_handler_ = std::move(handler);
}

void gtk_status_menu::set_dock_menu_source(std::function<dock_menu()> source) {
  dock_source_ = std::move(source);
}

bool gtk_status_menu::perform_drop(drag_info const& drag) {
  auto urls = dropped_file_urls(drag);
  if (!urls) return false;
  if (drop_handler_) drop_handler_(*urls);
  // True means that the rule accepted the drag, even when no drop handler is set.
  return true;
}

double gtk_status_menu::text_width(std::string_view text) const {
  // The view need not end in a null character, which the GTK call requires, hence the copy.
  std::string const s(text);
  PangoLayout* layout = nullptr;
  if (menu_ != nullptr) {
    layout = gtk_widget_create_pango_layout(menu_, s.c_str());
  } else {
    // No display: the default font of the font map stands in.
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    layout = pango_layout_new(context);
    g_object_unref(context);
    pango_layout_set_text(layout, s.c_str(), static_cast<int>(s.size()));
  }
  int width = 0;
  pango_layout_get_size(layout, &width, nullptr);
  g_object_unref(layout);
  // Pango measures in units of 1/1024 pixel, so a width of 51200 gives 50.0.
  return static_cast<double>(width) / PANGO_SCALE;
}

void gtk_status_menu::contents_changed() { refresh(); }

void gtk_status_menu::refresh() {
  // Sources that are not set leave their defaults: no rows, and the tutorial item's flag false.
  menu_inputs in;
  if (dock_source_) in.rows = dock_source_();
  in.app_in_background = defaults_.is_app_in_background();
  in.tutorial_enabled = tutorial_enable_handler_ ? tutorial_enable_handler_() : false;
  render(menu_for_opening(fixed_, torrent_index_, in));
}

GtkWidget* gtk_status_menu::make_row(menu_entry const& e) {
  // The label is parsed for underscores as mnemonics, so the title is escaped first to show them
  // literally. Rows get no code and no handler.
  GtkWidget* w = e.type == menu_entry::kind::separator
                     ? gtk_separator_menu_item_new()
                     : gtk_menu_item_new_with_mnemonic(escape_mnemonic(e.title).c_str());
  gtk_widget_set_sensitive(w, e.enabled);
  // New widgets start hidden and would take no place in the menu.
  gtk_widget_show(w);
  return w;
}

// next must hold every fixed entry, in order, plus the rows and one separator. A shorter list
// would make the unsigned row count below wrap round.
void gtk_status_menu::render(std::vector<menu_entry> next) {
  if (menu_ == nullptr) {
    model_ = std::move(next);
    return;
  }
  rendering_guard guard(rendering_);
  bool changed = false;
  // next = fixed[0, ti) + rows + separator + fixed[ti...)
  std::size_t const row_count = next.size() - fixed_.size() - 1;
  // With 6 fixed items, torrent_index_ 4 and 9 entries in next, there are 2 rows: next[4] and
  // next[5] are the rows, next[6] is the separator, and fixed item 4 is found at 4 + 2 + 1 = 7.
  auto fixed_at = [&](std::size_t i) -> menu_entry const& {
    return next[i < torrent_index_ ? i : i + row_count + 1];
  };
  for (std::size_t i = 0; i < fixed_.size(); ++i) {
    menu_entry const& want = fixed_at(i);
    GtkWidget* w = fixed_widgets_[i];
    // Of the fixed items only commands are synchronised, in sensitivity and check mark; their
    // titles stay as loaded.
    if (want.type != menu_entry::kind::command) continue;
    // The widgets themselves are compared: a click toggles a check item
    // on its own.
    if (static_cast<bool>(gtk_widget_get_sensitive(w)) != want.enabled) {
      gtk_widget_set_sensitive(w, want.enabled);
      changed = true;
    }
    if (want.checked && GTK_IS_CHECK_MENU_ITEM(w) &&
        static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))) !=
            *want.checked) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *want.checked);
      changed = true;
    }
  }
  // Rows: titles changed in place, extra rows removed, missing ones added;
  // the separator after them stays once inserted.
  auto const first_row = next.begin() + static_cast<std::ptrdiff_t>(torrent_index_);
  std::vector<menu_entry> const rows(first_row, first_row + static_cast<std::ptrdiff_t>(row_count));
  // row_widgets_ holds the rows and, last, their separator, so 3 widgets mean 2 rows. It is empty
  // only until the first render with a menu.
  std::size_t const old_rows = row_widgets_.empty() ? 0 : row_widgets_.size() - 1;
  std::size_t const common = std::min(old_rows, row_count);
  // model_ still describes the previous render here, so its rows line up with row_widgets_.
  auto const old_first = model_.begin() + static_cast<std::ptrdiff_t>(torrent_index_);
  for (std::size_t k = 0; k < common; ++k) {
    if (old_first[static_cast<std::ptrdiff_t>(k)].title == rows[k].title) continue;
    gtk_menu_item_set_label(GTK_MENU_ITEM(row_widgets_[k]), escape_mnemonic(rows[k].title).c_str());
    changed = true;
  }
  // Going backwards keeps the remaining indexes valid. From 4 rows to 2, the widgets at 3 and 2
  // are removed and the separator moves from index 4 to 2.
  for (std::size_t k = old_rows; k > common; --k) {
    gtk_widget_destroy(row_widgets_[k - 1]);
    row_widgets_.erase(row_widgets_.begin() + static_cast<std::ptrdiff_t>(k - 1));
    changed = true;
  }
  // The separator is put in before any row, so the insertions below can push it down and it stays
  // last.
  if (row_widgets_.empty()) {
    row_widgets_.push_back(make_row(next[torrent_index_ + row_count]));
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), row_widgets_.back(),
                          static_cast<gint>(torrent_index_));
    changed = true;
  }
  // With 1 row kept and 3 wanted, rows 1 and 2 enter at menu positions torrent_index_ + 1 and + 2,
  // each just ahead of the separator.
  for (std::size_t k = common; k < row_count; ++k) {
    GtkWidget* w = make_row(rows[k]);
    row_widgets_.insert(row_widgets_.begin() + static_cast<std::ptrdiff_t>(k), w);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), w, static_cast<gint>(torrent_index_ + k));
    changed = true;
  }
  // Counts renders that touched a widget, at most one per call however many widgets changed.
  if (changed) ++menu_changes_;
  // Replaced last, because the title comparison above needs the old entries.
  model_ = std::move(next);
}

}  // namespace velmora::front
