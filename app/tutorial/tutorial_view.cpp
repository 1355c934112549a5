/*
 * Shows the tutorial as a stack of picture pages with a title, dots and buttons, inside a window
 * that hides when closed. A view is built from its interface file, then asks the manager for the
 * pictures and adds one page per file when they arrive. Buttons and dots only change the stack's
 * visible child; the stack's notification then leads to did_transition, which brings title, dots
 * and button text in line with the page. Skipping, finishing and closing the window all end in the
 * controller's close handler.
 */
#include "app/tutorial/tutorial_view.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>

#include "app/tutorial/controls.hpp"

namespace velmora::tutorial {
namespace {

constexpr guint slide_ms = 250;

// The picture of one page and where its animation stands.
struct picture {
  GdkPixbufAnimation* animation = nullptr;
  GdkPixbufAnimationIter* frames = nullptr;  // null for a still picture
  ~picture() {
    if (frames) g_object_unref(frames);
    if (animation) g_object_unref(animation);
  }
};

// Keys of the data each page carries. The path lets on_visible_child find a page's index from the
// widget alone.
char const* const picture_key = "velmora-picture";
char const* const path_key = "velmora-page-path";

picture* picture_data(GtkWidget* page) {
  return static_cast<picture*>(g_object_get_data(G_OBJECT(page), picture_key));
}

gboolean draw_picture(GtkWidget* page, cairo_t* cr, gpointer) {
  picture const* p = picture_data(page);
  if (!p || !p->animation) return FALSE;
  GdkPixbuf* frame = p->frames ? gdk_pixbuf_animation_iter_get_pixbuf(p->frames)
                               : gdk_pixbuf_animation_get_static_image(p->animation);
  if (!frame) return FALSE;
  double const w = gtk_widget_get_allocated_width(page);
  double const h = gtk_widget_get_allocated_height(page);
  double const iw = gdk_pixbuf_get_width(frame);
  double const ih = gdk_pixbuf_get_height(frame);
  if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0) return FALSE;
  // The smaller ratio fits the whole picture in the page without distortion. A 400 x 200 picture
  // on an 800 x 600 page gets min(2, 3) = 2, is drawn 800 x 400 and starts at (0, 100), centred.
  double const scale = std::min(w / iw, h / ih);
  cairo_save(cr);
  cairo_translate(cr, (w - iw * scale) / 2.0, (h - ih * scale) / 2.0);
  cairo_scale(cr, scale, scale);
  gdk_cairo_set_source_pixbuf(cr, frame, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// Runs at each frame of the page's clock, but redraws only when the iterator reports a new
// picture; a null time means the current time.
gboolean advance_picture(GtkWidget* page, GdkFrameClock*, gpointer) {
  picture* p = picture_data(page);
  if (!p || !p->frames) return G_SOURCE_REMOVE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gdk_pixbuf_animation_iter_advance(p->frames, nullptr)) gtk_widget_queue_draw(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return G_SOURCE_CONTINUE;
}

// The continue button's face, under its white title.
void fill_button(GtkWidget* button, char const* color) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string const rule =
      std::string("button { background-image: none; background-color: ") + color + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The caller owns the list but not the widgets in it, so only the list is freed. A null or
// non-container argument gives an empty result, which lets callers pass widgets the interface file
// lacks.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  if (!container || !GTK_IS_CONTAINER(container)) return out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

}  // namespace

GtkWidget* make_picture_page(std::string const& path) {
  GtkWidget* page = gtk_drawing_area_new();
  gtk_widget_set_hexpand(page, TRUE);
  gtk_widget_set_vexpand(page, TRUE);
  auto p = std::make_unique<picture>();
  GError* error = nullptr;
  p->animation = gdk_pixbuf_animation_new_from_file(path.c_str(), &error);
  // A picture that fails to load still gets its page, so page numbers keep matching the file list.
  if (!p->animation) {
    spdlog::debug("tutorial picture {} is drawn empty: {}", path,
                  error ? error->message : "unreadable");
    g_clear_error(&error);
  } else if (!gdk_pixbuf_animation_is_static_image(p->animation)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    p->frames = gdk_pixbuf_animation_get_iter(p->animation, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_add_tick_callback(page, advance_picture, nullptr, nullptr);
  }
  // The page owns its picture; the destroy notify takes it back.
  g_object_set_data_full(G_OBJECT(page), picture_key, p.release(),
                         [](gpointer d) { std::unique_ptr<picture>(static_cast<picture*>(d)); });
  g_object_set_data_full(G_OBJECT(page), path_key, g_strdup(path.c_str()), g_free);
  g_signal_connect(page, "draw", G_CALLBACK(draw_picture), nullptr);
  return page;
}

GdkPixbufAnimation* picture_of(GtkWidget* page) {
  picture const* p = picture_data(page);
  return p ? p->animation : nullptr;
}

// ---- tutorial_view ------------------------------------------------------

std::shared_ptr<tutorial_view> tutorial_view::create(
    tutorial_manager& manager, std::optional<std::filesystem::path> const& file) {
  // Two steps, because awake calls weak_from_this, which yields nothing until a shared_ptr owns
  // the view.
  auto view = std::make_shared<tutorial_view>(made_by_create{},
                                              file.value_or(interface_file("TutorialView")));
  view->awake(manager);
  return view;
}

// Each widget is optional: one that is absent or of another type leaves its pointer null, and the
// other methods test for that. Without contentView the view is just an empty box. Taking the
// floating reference keeps root_ valid whether or not it sits in a window.
tutorial_view::tutorial_view(made_by_create, std::filesystem::path const& file)
    : root_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)),
      builder_(load_interface(file)),
      signals_(this, {{"continueClicked", G_CALLBACK(on_continue)},
                      {"pageClicked", G_CALLBACK(on_page)},
                      {"skipClicked", G_CALLBACK(on_skip)}}) {
  g_object_ref_sink(root_);
  gtk_widget_show(root_);
  if (!builder_) return;
  content_view_ = builder_widget(builder_.get(), "contentView");
  if (!content_view_) return;
  gtk_box_pack_start(GTK_BOX(root_), content_view_, TRUE, TRUE, 0);
  gtk_widget_show(content_view_);
  if (auto* w = builder_widget(builder_.get(), "label", GTK_TYPE_LABEL)) label_ = GTK_LABEL(w);
  stack_view_ = builder_widget(builder_.get(), "stackView", GTK_TYPE_CONTAINER);
  if (auto* w = builder_widget(builder_.get(), "continueButton", GTK_TYPE_BUTTON))
    continue_ = GTK_BUTTON(w);
  if (auto* w = builder_widget(builder_.get(), "skipButton", GTK_TYPE_BUTTON))
    skip_ = GTK_BUTTON(w);
  page_view_ = builder_widget(builder_.get(), "pageView", GTK_TYPE_CONTAINER);
  signals_.connect(builder_.get());
}

tutorial_view::~tutorial_view() {
  // Comes first so that taking the widgets apart cannot call handlers on a view being destroyed.
  signals_.disconnect();
  if (GtkWidget* parent = gtk_widget_get_parent(root_))
    gtk_container_remove(GTK_CONTAINER(parent), root_);
  gtk_widget_destroy(root_);
  g_object_unref(root_);
  if (pages_) g_object_unref(pages_);
}

void tutorial_view::set_skip_button_hidden(bool hidden) {
  skip_hidden_ = hidden;
  if (skip_) gtk_widget_set_visible(GTK_WIDGET(skip_), !hidden);
}

void tutorial_view::awake(tutorial_manager& manager) {
  if (skip_) gtk_widget_set_visible(GTK_WIDGET(skip_), !skip_hidden_);
  if (continue_) fill_button(GTK_WIDGET(continue_), "#78b647");
  if (page_view_) {
    pages_ = GTK_STACK(gtk_stack_new());
    // The view's own reference keeps pages_ valid until the destructor releases it, even after the
    // widget tree is destroyed.
    g_object_ref_sink(pages_);
    gtk_stack_set_transition_type(pages_, GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
    gtk_stack_set_transition_duration(pages_, slide_ms);
    gtk_widget_set_hexpand(GTK_WIDGET(pages_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(pages_), TRUE);
    gtk_container_add(GTK_CONTAINER(page_view_), GTK_WIDGET(pages_));
    gtk_widget_show(GTK_WIDGET(pages_));
    signals_.connect(pages_, "notify::visible-child", G_CALLBACK(on_visible_child));
  }
  // Must stay last: with the pictures already on disk the completion runs inside this call and
  // needs the stack and its signal in place. The weak pointer lets a view be released while a
  // transfer is still running.
  manager.download_tutorial(
      [weak = weak_from_this()](std::optional<std::vector<std::string>> files) {
        auto view = weak.lock();
        if (view && files) view->show_images(std::move(*files));
      });
}

void tutorial_view::show_images(std::vector<std::string> files) {
  // Stored before any page is added: the stack makes its first visible child the current one
  // during the add, and on_visible_child then looks that page up in this list.
  image_files_ = std::move(files);
  if (!pages_) return;
  for (std::size_t i = 0; i < image_files_->size(); ++i) {
    GtkWidget* page = make_picture_page((*image_files_)[i]);
    // A GtkStack picks its first page only among visible children, so the page is shown before it
    // is added.
    gtk_widget_show(page);
    gtk_stack_add_named(pages_, page, std::to_string(i).c_str());
  }
}

// The identifier is the index as text, the same name show_images gives the page. An unknown path
// gives "0", which cannot be told from the first page.
std::string tutorial_view::identifier_for(std::string const& path) const {
  if (!image_files_) return "0";
  auto const it = std::find(image_files_->begin(), image_files_->end(), path);
  if (it == image_files_->end()) return "0";
  return std::to_string(it - image_files_->begin());
}

int tutorial_view::page_count() const {
  return pages_ ? static_cast<int>(children_of(GTK_WIDGET(pages_)).size()) : 0;
}

// The stack reports the new page as visible as soon as a slide starts, so this is the target page,
// not the one sliding out. With no stack or no visible page it is -1.
int tutorial_view::selected_index() const {
  if (!pages_) return -1;
  GtkWidget* shown = gtk_stack_get_visible_child(pages_);
  auto const pages = children_of(GTK_WIDGET(pages_));
  auto const it = std::find(pages.begin(), pages.end(), shown);
  return it == pages.end() ? -1 : static_cast<int>(it - pages.begin());
}

// Runs for each change of page, however it came about. An index beyond the titles leaves the label
// as it was. The last page is judged by the number of dots: with four dots, index 3 gets
// last_title_ and the others "Continue".
void tutorial_view::did_transition(int index) {
  if (label_ && index >= 0 && static_cast<std::size_t>(index) < titles.size())
    gtk_label_set_text(label_, titles[static_cast<std::size_t>(index)]);
  auto const dots = children_of(stack_view_);
  // Setting a toggle button active also emits "clicked"; the flag makes on_page ignore these so
  // that they are not taken for the user's choice.
  updating_dots_ = true;
  for (std::size_t i = 0; i < dots.size(); ++i)
    if (GTK_IS_TOGGLE_BUTTON(dots[i]))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dots[i]), static_cast<int>(i) == index);
  updating_dots_ = false;
  if (continue_) {
    bool const last = index == static_cast<int>(dots.size()) - 1;
    gtk_button_set_label(continue_, last ? last_title_.c_str() : "Continue");
    set_title_color(continue_, rgba{1, 1, 1, 1}, false);
  }
}

void tutorial_view::continue_clicked() {
  // With four pages, page 2 leads to 3, and page 3 gives 4, which is out of range and finishes.
  // Without pages the index is -1, so next is 0 and the click finishes too.
  int const next = selected_index() + 1;
  if (pages_ && next > 0 && next < page_count()) {
    gtk_stack_set_visible_child_full(pages_, std::to_string(next).c_str(),
                                     GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT);
    return;
  }
  if (finish_handler_) finish_handler_();
}

// The dot's position among its siblings is the page number. A change of page updates the dots
// through did_transition, but a click on the dot of the current page changes nothing in the stack
// and sends no notification, so the loop below has to press that dot again.
void tutorial_view::page_clicked(GtkWidget* sender) {
  auto const dots = children_of(stack_view_);
  auto const it = std::find(dots.begin(), dots.end(), sender);
  if (it != dots.end()) select_page(static_cast<int>(it - dots.begin()));
  // The click toggled the dot itself: the dots follow the page shown.
  updating_dots_ = true;
  int const shown = selected_index();
  for (std::size_t i = 0; i < dots.size(); ++i)
    if (GTK_IS_TOGGLE_BUTTON(dots[i]))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dots[i]), static_cast<int>(i) == shown);
  updating_dots_ = false;
}

void tutorial_view::select_page(int index) {
  if (!pages_ || index < 0 || index >= page_count()) return;
  gtk_stack_set_visible_child_full(pages_, std::to_string(index).c_str(),
                                   GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
}

void tutorial_view::skip_clicked() {
  if (skip_handler_) skip_handler_();
}

void tutorial_view::on_continue(GtkButton*, gpointer self) {
  static_cast<tutorial_view*>(self)->continue_clicked();
}

void tutorial_view::on_page(GtkButton* button, gpointer self) {
  auto* view = static_cast<tutorial_view*>(self);
  if (!view->updating_dots_) view->page_clicked(GTK_WIDGET(button));
}

void tutorial_view::on_skip(GtkButton*, gpointer self) {
  static_cast<tutorial_view*>(self)->skip_clicked();
}

// Finds the page by its stored path rather than its place in the stack. An empty stack, or a page
// without a path, leaves title and dots alone.
void tutorial_view::on_visible_child(GObject*, GParamSpec*, gpointer self) {
  auto* view = static_cast<tutorial_view*>(self);
  GtkWidget* shown = gtk_stack_get_visible_child(view->pages_);
  if (!shown || !view->image_files_) return;
  auto const* path = static_cast<char const*>(g_object_get_data(G_OBJECT(shown), path_key));
  if (!path) return;
  auto const& files = *view->image_files_;
  auto const it = std::find(files.begin(), files.end(), std::string(path));
  if (it == files.end()) return;
  view->did_transition(static_cast<int>(it - files.begin()));
}

// ---- tutorial_window_controller -----------------------------------------

std::shared_ptr<tutorial_window_controller> tutorial_window_controller::create() {
  return std::make_shared<tutorial_window_controller>(made_by_create{});
}

tutorial_window_controller::tutorial_window_controller(made_by_create)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
  // GTK owns the toplevel it creates; this extra reference keeps the pointer valid through
  // gtk_widget_destroy in the destructor.
  g_object_ref(window_);
  gtk_window_set_title(window_, "Tutorial");
  gtk_window_set_default_size(window_, 900, 700);
  delete_id_ = g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

tutorial_window_controller::~tutorial_window_controller() {
  g_signal_handler_disconnect(window_, delete_id_);
  // A view held elsewhere leaves whole.
  if (view_) gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
  view_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void tutorial_window_controller::set_tutorial_view(std::shared_ptr<tutorial_view> view) {
  // A GtkWindow holds a single child, so the old view has to leave before the new one is added.
  if (view_) gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
  view_ = std::move(view);
  if (!view_) return;
  gtk_container_add(GTK_CONTAINER(window_), view_->widget());
  // The controller owns the view and the view owns these handlers; a shared pointer here would
  // form a cycle and neither would be freed.
  auto end = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close_requested();
  };
  view_->set_skip_handler(end);
  view_->set_finish_handler(end);
}

void tutorial_window_controller::show_window() {
  if (gdk_screen_get_default()) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    // Insets the window by 50 on the left and right and 100 at top and bottom, keeping its centre:
    // 900 x 700 at (100, 100) becomes 800 x 500 at (150, 200). The lower bound of 1 is there
    // because GTK rejects sizes of zero or less.
    gtk_window_move(window_, x + 50, y + 100);
    gtk_window_resize(window_, std::max(1, w - 100), std::max(1, h - 200));
  }
  gtk_window_present(window_);
}

void tutorial_window_controller::close_requested() {
  if (close_handler_) close_handler_();
}

// Returning TRUE stops GTK's default handling, which would destroy the window. After the close
// handler only the window argument is used, not self, so the handler may release the controller.
gboolean tutorial_window_controller::on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
  static_cast<tutorial_window_controller*>(self)->close_requested();
  // The window closes by hiding, so it can be shown again.
  gtk_widget_hide(window);
  return TRUE;
}

}  // namespace velmora::tutorial
