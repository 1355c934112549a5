/*
 * Runs one window through a welcome page, a tutorial page and a finish page. A click calls the
 * page's handler, which leads to show_next_screen; that advances screen_ and lets the animator
 * swap the pages inside host_. The welcome and finish pages style their labels once they sit in a
 * window. Page callbacks hold the controller weakly, because it owns the pages.
 */
#include "app/tutorial/migration_window.hpp"

#include <system_error>

#include "app/tutorial/controls.hpp"
#include "net/url.hpp"

namespace velmora::tutorial {
namespace {

rgba label_color(GtkLabel* label) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(label));
  GdkRGBA c{};
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &c);
  return rgba::from(c);
}

}  // namespace

// Null entries are skipped, so callers can pass labels the file did not have.
void apply_line_height(std::span<GtkLabel* const> labels, double line_height) {
  for (GtkLabel* label : labels) {
    if (!label) continue;
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(label));
    PangoFontDescription* font = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, nullptr);
    make_attributed_string(gtk_label_get_text(label), font, label_color(label), line_height,
                           std::nullopt)
        .show_in(label);
    if (font) pango_font_description_free(font);
  }
}

// ---- pages --------------------------------------------------------------

migrate_page::migrate_page(std::filesystem::path const& file, char const* root_id,
                           std::map<std::string, GCallback, std::less<>> handlers)
    : builder_(gtk_builder_new()), root_(nullptr), signals_(this, std::move(handlers)) {
  register_control_types();
  char const* ids[] = {root_id, nullptr};
  GError* error = nullptr;
  // Only root_id and its children are built, so one file can hold several pages. A failure is not
  // logged here: root_ stays null and an empty box takes its place.
  if (gtk_builder_add_objects_from_file(builder_.get(), file.c_str(), const_cast<char**>(ids),
                                        &error))
    root_ = builder_widget(builder_.get(), root_id);
  g_clear_error(&error);
  if (!root_) root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The page's own reference keeps root_ valid while containers take it in and let it go.
  g_object_ref_sink(root_);
  gtk_widget_show(root_);
}

migrate_page::~migrate_page() {
  // Goes first: removing root_ from its parent emits hierarchy-changed, which must not reach a
  // page whose derived part is already gone.
  signals_.disconnect();
  if (GtkWidget* parent = gtk_widget_get_parent(root_))
    gtk_container_remove(GTK_CONTAINER(parent), root_);
  g_object_unref(root_);
}

// Called from the derived constructors: loaded() may run at once, and during the base constructor
// the override would not be reached. The signal tells only of later changes, so the present state
// is checked once by hand.
void migrate_page::when_in_window() {
  signals_.connect(root_, "hierarchy-changed", G_CALLBACK(on_hierarchy));
  on_hierarchy(root_, nullptr, this);
}

void migrate_page::on_hierarchy(GtkWidget* widget, GtkWidget*, gpointer self) {
  auto* page = static_cast<migrate_page*>(self);
  // A widget with no parent is its own toplevel, so the type check tells a real window from a
  // loose page. Setting loaded_ before the call makes loaded() run once, however often the page
  // moves.
  if (page->loaded_ || !GTK_IS_WINDOW(gtk_widget_get_toplevel(widget))) return;
  page->loaded_ = true;
  page->loaded();
}

GtkWidget* migrate_page::child(char const* id, GType type) const {
  return builder_widget(builder_.get(), id, type);
}

welcome_page::welcome_page(std::filesystem::path const& file)
    : migrate_page(
          file, "WelcomeViewController",
          {{"continueClicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
              // The table stores a migrate_page pointer as plain data, so the cast must go back to
              // that type before going down to the derived one.
              static_cast<welcome_page*>(static_cast<migrate_page*>(self))->continue_clicked();
            })},
           {"migrationSelectionChanged", G_CALLBACK(+[](GtkToggleButton*, gpointer) {})}}) {
  char const* ids[] = {"welcomeFirstLabel", "welcomeSecondLabel", "welcomeThirdLabel"};
  for (int i = 0; i < 3; ++i)
    if (auto* w = child(ids[i], GTK_TYPE_LABEL)) labels_[i] = GTK_LABEL(w);
  if (auto* w = child("chkMigration", GTK_TYPE_TOGGLE_BUTTON)) chk_ = GTK_TOGGLE_BUTTON(w);
  if (auto* w = child("welcomeContinueButton", GTK_TYPE_BUTTON)) continue_ = GTK_BUTTON(w);
  connect_signals();
  when_in_window();
}

void welcome_page::loaded() {
  // The labels' line height, the check box's title in the labels' colour.
  apply_line_height(labels_);
  if (chk_ && labels_[1]) set_title_color(GTK_BUTTON(chk_), label_color(labels_[1]), false);
}

void welcome_page::continue_clicked() {
  // The check box is read at the click, and a missing one counts as not ticked.
  if (first_screen_handler_) first_screen_handler_(chk_ && gtk_toggle_button_get_active(chk_));
}

finish_page::finish_page(std::filesystem::path const& file,
                         std::function<void(std::string const&)> open, std::string oskel_page)
    : migrate_page(
          file, "FinishViewController",
          {{"finishClicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
              static_cast<finish_page*>(static_cast<migrate_page*>(self))->finish_clicked();
            })},
           {"navigateToOskel", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
              static_cast<finish_page*>(static_cast<migrate_page*>(self))->navigate_to_oskel();
              return TRUE;
            })}}),
      open_(std::move(open)),
      oskel_page_(std::move(oskel_page)) {
  if (auto* w = child("finishFirstLabel", GTK_TYPE_LABEL)) first_ = GTK_LABEL(w);
  if (auto* w = child("finishSecondLabel", GTK_TYPE_LABEL)) second_ = GTK_LABEL(w);
  if (auto* w = child("finishButton", GTK_TYPE_BUTTON)) finish_ = GTK_BUTTON(w);
  connect_signals();
  when_in_window();
}

void finish_page::loaded() {
  GtkLabel* const labels[] = {first_, second_};
  apply_line_height(labels);
  // apply_line_height rebuilds a label from its plain text, so the word is coloured after it.
  if (first_)
    applying_color(attributed_text::of_label(first_), "here", here_color, true).show_in(first_);
}

void finish_page::finish_clicked() {
  if (finish_screen_handler_) finish_screen_handler_();
}

void finish_page::navigate_to_oskel() {
  std::error_code ec;
  if (!net::parse_url(oskel_page_, ec)) return;
  if (open_) open_(oskel_page_);
}

// ---- the window ---------------------------------------------------------

std::shared_ptr<migration_window_controller> migration_window_controller::create(
    tutorial_manager& manager, migration_options options) {
  auto c =
      std::make_shared<migration_window_controller>(made_by_create{}, manager, std::move(options));
  // weak_from_this gives an empty pointer until make_shared has returned, so the handlers are set
  // up here and not in the constructor.
  c->window_did_load();
  return c;
}

migration_window_controller::migration_window_controller(made_by_create, tutorial_manager& manager,
                                                         migration_options options)
    : manager_(manager),
      options_(std::move(options)),
      window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      host_(std::make_shared<page_host>(window_)),
      animator_(options_.clock) {
  // GTK owns a toplevel's first reference and drops it on destroy; this one keeps window_ valid
  // until the destructor's last line.
  g_object_ref(window_);
  gtk_window_set_title(window_, "Welcome");
  gtk_window_set_resizable(window_, TRUE);
  // Closing only hides the window: screen_ and the pages stay, and finish_handler_ is not called.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
}

migration_window_controller::~migration_window_controller() {
  // A tutorial view held elsewhere leaves whole.
  if (tutorial_view_) gtk_container_remove(GTK_CONTAINER(tutorial_page_), tutorial_view_->widget());
  // Animations hold the host weakly, so they end at their next tick once it is gone. Its
  // destructor also takes the pages out of the window before they are deleted.
  host_.reset();
  tutorial_view_.reset();
  if (tutorial_page_) g_object_unref(tutorial_page_);
  welcome_.reset();
  finish_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void migration_window_controller::window_did_load() {
  welcome_ = std::make_unique<welcome_page>(options_.file.value_or(interface_file("Migration")));
  host_->set_current(welcome_->widget());
  int w = 0, h = 0;
  page_size(welcome_->widget(), w, h);
  if (w > 0 && h > 0) gtk_window_set_default_size(window_, w, h);
  welcome_->set_first_screen_handler([weak = weak_from_this()](bool migrate) {
    // The locked pointer keeps the controller alive through both calls, even when migrate_cb_
    // drops its last owner.
    auto self = weak.lock();
    if (!self) return;
    if (self->migrate_cb_) self->migrate_cb_(migrate);
    self->show_next_screen();
  });
}

finish_page& migration_window_controller::finish() {
  if (!finish_) {
    // kv_web is read once, when the page is made; later calls return the same page with the same
    // address.
    std::string const site = options_.kv_web ? options_.maker_site : options_.product_site;
    finish_ = std::make_unique<finish_page>(options_.file.value_or(interface_file("Migration")),
                                            options_.open_url, site + "/#oskel-mac");
    finish_->set_finish_screen_handler([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->show_next_screen();
    });
  }
  return *finish_;
}

GtkWidget* migration_window_controller::tutorial_page() {
  if (!tutorial_page_) {
    builder_ptr builder(gtk_builder_new());
    char const* ids[] = {"TutorialViewController", nullptr};
    GError* error = nullptr;
    if (gtk_builder_add_objects_from_file(
            builder.get(), options_.file.value_or(interface_file("Migration")).c_str(),
            const_cast<char**>(ids), &error))
      tutorial_page_ = builder_widget(builder.get(), "TutorialViewController", GTK_TYPE_CONTAINER);
    g_clear_error(&error);
    if (!tutorial_page_) tutorial_page_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The local builder goes at the end of this block, so the page needs a reference of its own;
    // the destructor gives it back.
    g_object_ref_sink(tutorial_page_);
    tutorial_view_ = tutorial_view::create(manager_, options_.tutorial_file);
    GtkWidget* view = tutorial_view_->widget();
    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_container_add(GTK_CONTAINER(tutorial_page_), view);
    gtk_widget_show(tutorial_page_);
    auto next = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->show_next_screen();
    };
    tutorial_view_->set_finish_handler(next);
    tutorial_view_->set_skip_handler(next);
  }
  return tutorial_page_;
}

void migration_window_controller::show() { gtk_window_present(window_); }

// One step per call: welcome goes to the tutorial when the pictures are on disk at that moment,
// else straight to finish; the tutorial goes to finish; finish hides the window and reports the
// end. screen_ changes before the animation starts, so screen() already names the new page while
// the old one is still fading.
void migration_window_controller::show_next_screen() {
  GtkWidget* next = nullptr;
  switch (screen_) {
    case migrae_screen::welcome:
      if (manager_.is_downloaded()) {
        screen_ = migrae_screen::tuorial;
        next = tutorial_page();
        if (gdk_screen_get_default()) {
          int w = 0, h = 0;
          page_size(next, w, h);
          gtk_widget_set_size_request(next, std::max(1, w - 100), std::max(1, h - 200));
        }
      } else {
        screen_ = migrae_screen::finish;
        next = finish().widget();
      }
      break;
    case migrae_screen::tuorial:
      screen_ = migrae_screen::finish;
      next = finish().widget();
      break;
    case migrae_screen::finish:
      gtk_widget_hide(GTK_WIDGET(window_));
      if (finish_handler_) finish_handler_();
      // No page follows, so the animation below is skipped; screen_ stays at finish, and a further
      // call would hide and report again.
      return;
  }
  if (host_->current()) animator_.animate_presentation(host_, next, nullptr);
}

}  // namespace velmora::tutorial
