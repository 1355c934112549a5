// The desktop's path picker: which chosen paths each kind of picker
// accepts, no desktop, and GTK's dialog on a virtual display (Xvfb): the
// kind of dialog and its filter for each request, a cancelled dialog, and
// closing open dialogs at stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <gtk/gtk.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/platform/fs_picker.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Pango loads fonts on a thread of its own; fontconfig keeps what it loads
// for the life of the process.
extern "C" char const* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

fs_picker_descriptor torrent_files(int type) { return {type, {{"Torrent", "torrent"}}}; }

TEST(DesktopPicker, AnswersAreCheckedAgainstTheKindOfPicker) {
  temp_dir dir;
  write_text(dir.path() / "files" / "movie.torrent", "d");
  write_text(dir.path() / "files" / "notes.txt", "n");
  fs::create_directories(dir.path() / "files" / "folder");
  auto file = [&](std::string const& name) { return (dir.path() / "files" / name).string(); };
  struct row {
    std::string label;
    fs_picker_descriptor desc;
    std::string answer;
    std::string expected;
  };
  std::vector<row> const rows = {
      {"file", {0, {}}, file("notes.txt"), file("notes.txt")},
      {"file picker never answers a folder", {0, {}}, file("folder"), ""},
      {"file picker needs an existing file", {0, {}}, file("missing.txt"), ""},
      {"filtered file", torrent_files(0), file("movie.torrent"), file("movie.torrent")},
      {"filtered file of another type", torrent_files(0), file("notes.txt"), ""},
      {"folder", {1, {}}, file("folder"), file("folder")},
      {"folder picker never answers a file", {1, {}}, file("notes.txt"), ""},
      {"save gets the extension", torrent_files(2), file("new"), file("new") + ".torrent"},
      {"save keeps a listed extension", torrent_files(2), file("new.TORRENT"), file("new.TORRENT")},
      {"save over a folder", {2, {}}, file("folder"), ""},
      {"relative answer", {0, {}}, "notes.txt", ""},
      {"two lines", {0, {}}, file("notes.txt") + "\n" + file("notes.txt"), ""},
      {"nothing", {0, {}}, "", ""},
  };
  for (auto const& r : rows) EXPECT_EQ(picker_answer(r.answer, r.desc), r.expected) << r.label;
}

TEST(DesktopPicker, WithoutADesktopNothingIsShownAndALineLogged) {
  log_capture log("Shell");
  desktop_picker picker(nullptr, log.logger());
  EXPECT_EQ(picker.pick(torrent_files(0)), "");
  EXPECT_EQ(log.count_containing("No desktop to show a file picker on"), 1);
  picker.close_all();
  EXPECT_EQ(picker.pick({1, {}}), "");
}

// GTK on a virtual display, for the one test of this process that needs it.
class DesktopPickerOnADisplay : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // GTK, GDK and fontconfig keep caches for the life of the process, which
    // ends with this test; what they allocate is not this program's to free.
    __lsan_disable();
#endif
    xvfb_ = std::make_unique<probe_process>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 "800x600x24"},
        dir_.path(), std::map<std::string, std::string>{});
    auto display = xvfb_->wait_line("", std::chrono::seconds(60));
    ASSERT_TRUE(display) << xvfb_->stderr_text();
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (auto* d = gdk_display_get_default()) gdk_display_close(d);
  }

  temp_dir dir_;
  std::unique_ptr<probe_process> xvfb_;
};

bool filter_takes(GtkFileFilter* filter, char const* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// Runs act on the picker's dialog once it shows: a timer of the main
// context, which the dialog's own loop runs too.
class dialog_driver {
 public:
  dialog_driver(desktop_picker& picker, std::function<void(GtkWidget*)> act)
      : picker_(picker), act_(std::move(act)), id_(g_timeout_add(10, &dialog_driver::poll, this)) {}
  ~dialog_driver() {
    if (!done_) g_source_remove(id_);
  }

 private:
  static gboolean poll(gpointer self) {
    auto* d = static_cast<dialog_driver*>(self);
    GtkWidget* dialog = d->picker_.open_dialog();
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    d->done_ = true;
    d->act_(dialog);
    return G_SOURCE_REMOVE;
  }

  desktop_picker& picker_;
  std::function<void(GtkWidget*)> act_;
  bool done_ = false;
  guint id_;
};

TEST_F(DesktopPickerOnADisplay, EachKindGetsItsDialogAndFilterAndCancelAnswersNothing) {
  glib_main_loop loop;
  log_capture log("Shell");
  desktop_picker picker(&loop, log.logger());
  struct row {
    fs_picker_descriptor desc;
    GtkFileChooserAction action;
    bool filtered;
  };
  std::vector<row> const rows{{{0, {}}, GTK_FILE_CHOOSER_ACTION_OPEN, false},
                              {torrent_files(0), GTK_FILE_CHOOSER_ACTION_OPEN, true},
                              {{1, {}}, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false},
                              {torrent_files(2), GTK_FILE_CHOOSER_ACTION_SAVE, true}};
  for (auto const& r : rows) {
    GtkFileChooserAction action{};
    bool multiple = true;
    bool has_filter = false;
    bool takes_lower = false, takes_upper = false, takes_other = true;
    dialog_driver driver(picker, [&](GtkWidget* dialog) {
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      action = gtk_file_chooser_get_action(chooser);
      multiple = gtk_file_chooser_get_select_multiple(chooser);
      if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser)) {
        has_filter = true;
        takes_lower = filter_takes(f, "movie.torrent");
        takes_upper = filter_takes(f, "MOVIE.TORRENT");
        takes_other = filter_takes(f, "notes.txt");
      }
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    // A server worker asks; the dialog runs on the loop.
    auto answer = std::async(std::launch::async, [&] { return picker.pick(r.desc); });
    ASSERT_TRUE(
        loop.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(answer.get(), "");
    EXPECT_EQ(action, r.action);
    EXPECT_FALSE(multiple);
    EXPECT_EQ(has_filter, r.filtered);
    if (r.filtered) {
      EXPECT_TRUE(takes_lower);
      EXPECT_TRUE(takes_upper);
      EXPECT_FALSE(takes_other);
    }
    EXPECT_EQ(picker.open_count(), 0u);
  }
  EXPECT_EQ(log.count_containing("File picker shown"), 4);

  // Closing from another thread (as the signal watch does) ends an open
  // dialog and refuses later picks.
  dialog_driver closing(picker,
                        [&](GtkWidget*) { std::thread([&] { picker.close_all(); }).join(); });
  auto waiting = std::async(std::launch::async, [&] { return picker.pick({0, {}}); });
  ASSERT_TRUE(
      loop.run_until([&] { return waiting.wait_for(0s) == std::future_status::ready; }, 60s));
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(picker.pick({1, {}}), "");
  EXPECT_EQ(picker.open_count(), 0u);
}

}  // namespace
}  // namespace velmora::test
