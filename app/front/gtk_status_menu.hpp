#pragma once
// The status menu on a desktop: a menu model (status_menu_model.hpp)
// rendered into the GtkMenu that libayatana-appindicator shows, over D-Bus
// (StatusNotifierItem + dbusmenu) or, without a StatusNotifier host, as an
// XEmbed tray icon. The fixed items and their actions come from the
// interface file "ui/StatusMenu.ui" in the resources: items whose
// "activate" handler is "about", "open", "showDockIcon", "preferences",
// "tutorial" or "quit" send codes 0..5 to the handler; the object
// "QuitMenu" is the item the torrent rows go above; the icon is
// "icons/icon_menu.png".
//
// A dbusmenu host opens the menu without telling the program, so the rows
// and states are refreshed when contents_changed() is called, and on the
// GtkMenu's "show" (the XEmbed icon pops it up itself). The GtkMenu is
// touched only where the new model differs, so an idle host sees no layout
// updates.
//
// text_width() measures in the menu's own units, the logical pixels of its
// Pango layout (what a row's width is laid out in).
//
// Main thread only. Without a display (GTK not initialised or no display)
// it keeps the model only and draws nothing.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "app/front/drop_rule.hpp"
#include "app/front/status_menu_model.hpp"
#include "app/shell/desktop_front.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBuilder GtkBuilder;
typedef struct _AppIndicator AppIndicator;

namespace velmora {
class defaults_store;
}

namespace velmora::front {

class gtk_status_menu final : public status_menu {
 public:
  struct options {
    std::filesystem::path resources;  // folder holding ui/ and icons/
    std::string indicator_id;         // the bundle identifier
    std::string title;                // the display name
  };
  // defaults answers "isAppInBackground" at each refresh; it must outlive
  // this object.
  gtk_status_menu(options opts, defaults_store const& defaults,
                  std::shared_ptr<spdlog::logger> log = nullptr);
  ~gtk_status_menu() override;
  gtk_status_menu(gtk_status_menu const&) = delete;
  gtk_status_menu& operator=(gtk_status_menu const&) = delete;

  void setup_status_menu(std::function<void(int code)> handler) override;
  void set_tutorial_enable_handler(std::function<bool()> handler) override;
  void set_drop_handler(std::function<void(std::vector<std::string> const&)> handler) override;
  void set_dock_menu_source(std::function<dock_menu()> source) override;
  double text_width(std::string_view text) const override;
  void contents_changed() override;

  // Hands a drop to the drop handler when the rule takes it; true when it
  // did (nothing calls this on Linux, where tray icons take no drags).
  bool perform_drop(drag_info const& drag);

  // The model as last rendered (the fixed items until the first refresh).
  std::vector<menu_entry> const& model() const { return model_; }
  // How many times the GtkMenu was changed (tests, benchmarks).
  std::size_t menu_changes() const { return menu_changes_; }
  GtkWidget* gtk_menu() const { return menu_; }
  AppIndicator* indicator() const { return indicator_; }

 private:
  struct callbacks;
  void load_interface();
  void refresh();
  void render(std::vector<menu_entry> next);
  GtkWidget* make_row(menu_entry const& e);

  options opts_;
  defaults_store const& defaults_;
  std::shared_ptr<spdlog::logger> log_;
  std::function<void(int)> handler_;
  std::function<bool()> tutorial_enable_handler_;
  std::function<void(std::vector<std::string> const&)> drop_handler_;
  std::function<dock_menu()> dock_source_;

  GtkBuilder* builder_ = nullptr;
  GtkWidget* menu_ = nullptr;          // owned by builder_ (and ref'd by us)
  AppIndicator* indicator_ = nullptr;  // owned
  std::vector<menu_entry> fixed_;      // the interface file's items, in order
  std::vector<GtkWidget*> fixed_widgets_;
  std::size_t torrent_index_ = 0;  // where the rows begin: the quit item's index
  std::vector<menu_entry> model_;
  std::vector<GtkWidget*> row_widgets_;  // rows and their separator, in order
  bool rendering_ = false;               // activations caused by our own changes are ignored
  std::size_t menu_changes_ = 0;
};

}  // namespace velmora::front
