#pragma once
// The tutorial's pages: the four downloaded pictures in a sliding stack
// (each drawn animated, scaled to fit, an unreadable file drawn empty), a
// title line for the current page, one dot (toggle button) per page, a
// continue and a skip button. Its owner learns the end through two
// handlers: finish (continue on the last page) and skip.
//
// Layout from the interface file "TutorialView" (ids "contentView",
// "label", "stackView", "continueButton", "skipButton", "pageView";
// handlers "continueClicked", "pageClicked", "skipClicked"). A missing file
// leaves the view empty. The pictures come from the tutorial manager when
// the view wakes: at once when they are on disk, else from the main loop
// (a view gone by then is left alone).
//
// Threads: the GTK (main) thread only.
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tutorial/interface_file.hpp"
#include "app/tutorial/tutorial_manager.hpp"

namespace velmora::tutorial {

class tutorial_view : public std::enable_shared_from_this<tutorial_view> {
  struct made_by_create {};

 public:
  static constexpr std::array<char const*, 4> titles{
      "Search for torrents", "Add torrents by dragging files",
      "Watch or listen to files in the browser", "Manage your torrent files"};

  // Loads the interface file (default: interface_file("TutorialView")),
  // then wakes: skip button state, page stack, pictures asked of manager.
  static std::shared_ptr<tutorial_view> create(
      tutorial_manager& manager, std::optional<std::filesystem::path> const& file = std::nullopt);
  tutorial_view(made_by_create, std::filesystem::path const& file);
  ~tutorial_view();
  tutorial_view(tutorial_view const&) = delete;
  tutorial_view& operator=(tutorial_view const&) = delete;

  // The view's own widget (holds the file's content).
  GtkWidget* widget() const { return root_; }

  void set_finish_handler(std::function<void()> h) { finish_handler_ = std::move(h); }
  void set_skip_handler(std::function<void()> h) { skip_handler_ = std::move(h); }
  bool is_skip_button_hidden() const { return skip_hidden_; }
  void set_skip_button_hidden(bool hidden);
  std::string const& last_screen_button_title() const { return last_title_; }
  void set_last_screen_button_title(std::string title) { last_title_ = std::move(title); }
  std::optional<std::vector<std::string>> const& image_files() const { return image_files_; }

  // The button actions (sender: the clicked widget).
  void continue_clicked();
  void page_clicked(GtkWidget* sender);
  void skip_clicked();
  // Slides to page index.
  void select_page(int index);

  // The page's identifier: the position of path in image_files ("0" when
  // it is not there).
  std::string identifier_for(std::string const& path) const;
  // The page shown, -1 when there are none.
  int selected_index() const;
  int page_count() const;

  // Outlets (null when the file did not connect them).
  GtkLabel* label() const { return label_; }
  GtkWidget* stack_view() const { return stack_view_; }
  GtkButton* continue_button() const { return continue_; }
  GtkButton* skip_button() const { return skip_; }
  GtkWidget* page_view() const { return page_view_; }
  GtkStack* pages() const { return pages_; }

 private:
  void awake(tutorial_manager& manager);
  void show_images(std::vector<std::string> files);
  void did_transition(int index);

  static void on_continue(GtkButton*, gpointer self);
  static void on_page(GtkButton* button, gpointer self);
  static void on_skip(GtkButton*, gpointer self);
  static void on_visible_child(GObject*, GParamSpec*, gpointer self);

  std::function<void()> finish_handler_;
  std::function<void()> skip_handler_;
  bool skip_hidden_ = false;
  std::string last_title_ = "Finish";
  std::optional<std::vector<std::string>> image_files_;

  GtkWidget* root_;
  builder_ptr builder_;
  GtkLabel* label_ = nullptr;
  GtkWidget* stack_view_ = nullptr;
  GtkButton* continue_ = nullptr;
  GtkButton* skip_ = nullptr;
  GtkWidget* page_view_ = nullptr;
  GtkWidget* content_view_ = nullptr;
  GtkStack* pages_ = nullptr;
  bool updating_dots_ = false;
  signal_table signals_;
};

// A page: the picture at path, animated when it has frames, scaled up or
// down to fit and centred; empty when the file is no readable picture.
GtkWidget* make_picture_page(std::string const& path);
// The picture a page shows (null for an empty page).
GdkPixbufAnimation* picture_of(GtkWidget* page);

// The tutorial in a window of its own: finishing, skipping and closing the
// window all reach one close handler (closing hides the window).
class tutorial_window_controller : public std::enable_shared_from_this<tutorial_window_controller> {
  struct made_by_create {};

 public:
  static std::shared_ptr<tutorial_window_controller> create();
  explicit tutorial_window_controller(made_by_create);
  ~tutorial_window_controller();
  tutorial_window_controller(tutorial_window_controller const&) = delete;
  tutorial_window_controller& operator=(tutorial_window_controller const&) = delete;

  GtkWindow* window() const { return window_; }
  void set_close_handler(std::function<void()> h) { close_handler_ = std::move(h); }
  std::shared_ptr<tutorial_view> const& view() const { return view_; }
  // Hosts view; its finish and skip handlers call the close handler.
  void set_tutorial_view(std::shared_ptr<tutorial_view> view);
  // Brings the window to the front, its frame inset by 50 left and right
  // and 100 top and bottom (again at every call).
  void show_window();

 private:
  void close_requested();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  std::function<void()> close_handler_;
  std::shared_ptr<tutorial_view> view_;
  GtkWindow* window_;
  gulong delete_id_ = 0;
};

}  // namespace velmora::tutorial
