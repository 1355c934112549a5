#pragma once
// The migration window: greets a user of the older desktop client, asks
// whether to migrate from it, shows the tutorial when its pictures are on
// disk, and ends on a finish page with a link to the older client's page.
// Pages replace one another with a cross-fade (replace_presentation_animator).
// The window reports the user's choice and its own end through two handlers;
// it migrates nothing itself.
//
// Pages from the interface file "Migration": objects "WelcomeViewController"
// (labels "welcomeFirstLabel", "welcomeSecondLabel", "welcomeThirdLabel",
// check box "chkMigration", button "welcomeContinueButton"; handlers
// "continueClicked", "migrationSelectionChanged"), "FinishViewController"
// ("finishFirstLabel", "finishSecondLabel", "finishButton"; handlers
// "finishClicked", "navigateToOskel") and "TutorialViewController" (the
// tutorial page's frame).
//
// Threads: the GTK (main) thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/tutorial/controls.hpp"
#include "app/tutorial/interface_file.hpp"
#include "app/tutorial/presentation_animator.hpp"
#include "app/tutorial/tutorial_manager.hpp"
#include "app/tutorial/tutorial_view.hpp"

namespace velmora::tutorial {

enum class migrae_screen : std::uint8_t { welcome = 0, tuorial = 1, finish = 2 };

struct migration_options {
  std::optional<std::filesystem::path> file;           // default: interface_file("Migration")
  std::optional<std::filesystem::path> tutorial_file;  // default: interface_file("TutorialView")
  // Opens an address in the browser (the program's browser controller).
  std::function<void(std::string const&)> open_url;
  bool kv_web = false;
  // The build's web sites: the maker's (sibling flavour) and the product's.
  std::string maker_site = "https://www.kelvasse.com";
  std::string product_site = "https://www.velmora.net";
  // The animations' clock; null: the window's frame clock.
  std::shared_ptr<frame_clock> clock;
};

// The pages' shared step: each label's text shown with its own font and
// colour and a fixed line height.
void apply_line_height(std::span<GtkLabel* const> labels, double line_height = 28.0);

// One page built from an object of the interface file and its children.
class migrate_page {
 public:
  migrate_page(std::filesystem::path const& file, char const* root_id,
               std::map<std::string, GCallback, std::less<>> handlers);
  virtual ~migrate_page();
  migrate_page(migrate_page const&) = delete;
  migrate_page& operator=(migrate_page const&) = delete;
  // The page's widget; an empty box when the file did not load.
  GtkWidget* widget() const { return root_; }

 protected:
  GtkWidget* child(char const* id, GType type = GTK_TYPE_WIDGET) const;
  void connect_signals() { signals_.connect(builder_.get()); }
  // Runs loaded() once the page sits in a window, where its labels have
  // their fonts and colours (at once when it already does).
  void when_in_window();
  virtual void loaded() {}

 private:
  static void on_hierarchy(GtkWidget* widget, GtkWidget*, gpointer self);

  builder_ptr builder_;
  GtkWidget* root_;
  bool loaded_ = false;
  signal_table signals_;
};

class welcome_page final : public migrate_page {
 public:
  explicit welcome_page(std::filesystem::path const& file);
  void set_first_screen_handler(std::function<void(bool migrate)> h) {
    first_screen_handler_ = std::move(h);
  }
  // Calls the handler with the check box's state.
  void continue_clicked();
  GtkToggleButton* check_box() const { return chk_; }
  GtkButton* continue_button() const { return continue_; }
  GtkLabel* second_label() const { return labels_[1]; }

 private:
  void loaded() override;
  std::function<void(bool)> first_screen_handler_;
  GtkLabel* labels_[3] = {nullptr, nullptr, nullptr};
  GtkToggleButton* chk_ = nullptr;
  GtkButton* continue_ = nullptr;
};

class finish_page final : public migrate_page {
 public:
  finish_page(std::filesystem::path const& file, std::function<void(std::string const&)> open,
              std::string oskel_page);
  void set_finish_screen_handler(std::function<void()> h) { finish_screen_handler_ = std::move(h); }
  void finish_clicked();
  // Opens the older client's page (nothing when the address is no URL).
  void navigate_to_oskel();
  GtkLabel* first_label() const { return first_; }
  GtkButton* finish_button() const { return finish_; }

 private:
  void loaded() override;
  std::function<void()> finish_screen_handler_;
  std::function<void(std::string const&)> open_;
  std::string oskel_page_;
  GtkLabel* first_ = nullptr;
  GtkLabel* second_ = nullptr;
  GtkButton* finish_ = nullptr;
};

// "here" on the finish page: this colour, underlined.
inline constexpr rgba here_color{129 / 255.0, 192 / 255.0, 253 / 255.0, 1.0};

class migration_window_controller
    : public std::enable_shared_from_this<migration_window_controller> {
  struct made_by_create {};

 public:
  // Builds the window with the welcome page (not shown yet).
  static std::shared_ptr<migration_window_controller> create(tutorial_manager& manager,
                                                             migration_options options);
  migration_window_controller(made_by_create, tutorial_manager& manager, migration_options options);
  ~migration_window_controller();
  migration_window_controller(migration_window_controller const&) = delete;
  migration_window_controller& operator=(migration_window_controller const&) = delete;

  void set_migrate_from_oskel_callback(std::function<void(bool)> cb) {
    migrate_cb_ = std::move(cb);
  }
  void set_migration_finish_handler(std::function<void()> h) { finish_handler_ = std::move(h); }

  GtkWindow* window() const { return window_; }
  migrae_screen screen() const { return screen_; }
  GtkWidget* current_page() const { return host_->current(); }
  welcome_page& welcome() { return *welcome_; }
  finish_page& finish();       // made on first use
  GtkWidget* tutorial_page();  // made on first use
  std::shared_ptr<tutorial_view> const& tutorial() {
    tutorial_page();
    return tutorial_view_;
  }

  // Shows the window.
  void show();
  // Moves on from the current page (see the screens above).
  void show_next_screen();

 private:
  void window_did_load();

  tutorial_manager& manager_;
  migration_options options_;
  std::function<void(bool)> migrate_cb_;
  std::function<void()> finish_handler_;
  migrae_screen screen_ = migrae_screen::welcome;
  GtkWindow* window_;
  std::shared_ptr<page_host> host_;
  replace_presentation_animator animator_;
  std::unique_ptr<welcome_page> welcome_;
  std::unique_ptr<finish_page> finish_;
  GtkWidget* tutorial_page_ = nullptr;
  std::shared_ptr<tutorial_view> tutorial_view_;
};

}  // namespace velmora::tutorial
