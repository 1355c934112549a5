// The Linux picker with stand-in dialog programs: what it runs, which
// answers it accepts for each kind of picker, a cancelled dialog, no
// display, and closing open dialogs at stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "app/platform/fs_picker.hpp"
#include "app/platform/platformapi.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one scope.
class scoped_env {
 public:
  scoped_env(char const* name, char const* value) : name_(name) {
    if (char const* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~scoped_env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  char const* name_;
  std::optional<std::string> old_;
};

class desktop_picker_test : public ::testing::Test {
 protected:
  desktop_picker_test() {
    write_text(dir_.path() / "files" / "movie.torrent", "d");
    write_text(dir_.path() / "files" / "notes.txt", "n");
    fs::create_directories(dir_.path() / "files" / "folder");
  }

  // A stand-in dialog program: records its arguments, then `body`.
  std::string program(std::string const& name, std::string const& body) {
    fs::path const p = dir_.path() / "bin" / name;
    write_text(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file().string() + "'\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string answering(std::string const& answer, std::string const& name = "zenity") {
    return program(name, "echo '" + answer + "'\nexit 0");
  }
  fs::path args_file() const { return dir_.path() / "args.txt"; }
  std::string args() const { return fs::exists(args_file()) ? read_text(args_file()) : std::string(); }
  std::string file(std::string const& name) const { return (dir_.path() / "files" / name).string(); }

  static desktop_picker::options opts(std::string prog) {
    desktop_picker::options o;
    o.program = std::move(prog);
    o.need_display = false;
    return o;
  }

  temp_dir dir_;
};

fs_picker_descriptor torrent_files(int type) { return {type, {{"Torrent", "torrent"}}}; }

TEST_F(desktop_picker_test, answers_are_checked_against_the_kind_of_picker) {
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
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.label);
    desktop_picker picker(opts(answering(r.answer)));
    EXPECT_EQ(picker.pick(r.desc), r.expected);
  }
}

TEST_F(desktop_picker_test, dialog_programs_get_the_kind_and_filter) {
  desktop_picker zenity(opts(answering(file("folder"))));
  zenity.pick({1, {}});
  EXPECT_EQ(args(), "--file-selection\n--directory\n--title=Choose a folder\n");
  zenity.pick(torrent_files(2));
  EXPECT_EQ(args(), "--file-selection\n--save\n--confirm-overwrite\n--title=Save as\n"
                    "--file-filter=Torrent | *.torrent\n");

  desktop_picker kdialog(opts(answering(file("movie.torrent"), "kdialog")));
  scoped_env home("HOME", "/home/someone");
  EXPECT_EQ(kdialog.pick(torrent_files(0)), file("movie.torrent"));
  EXPECT_EQ(args(), "--getopenfilename\n/home/someone\n*.torrent|Torrent\n");
}

TEST_F(desktop_picker_test, a_cancelled_dialog_answers_nothing) {
  desktop_picker picker(opts(program("zenity", "echo '" + file("notes.txt") + "'\nexit 1")));
  EXPECT_EQ(picker.pick({0, {}}), "");
}

TEST_F(desktop_picker_test, without_a_display_nothing_is_shown) {
  scoped_env x("DISPLAY", nullptr);
  scoped_env w("WAYLAND_DISPLAY", nullptr);
  auto o = opts(answering(file("notes.txt")));
  o.need_display = true;
  desktop_picker picker(o);
  EXPECT_EQ(picker.pick({0, {}}), "");
  EXPECT_FALSE(fs::exists(args_file()));
  // The program's picker behaves the same.
  EXPECT_EQ(program_picker().pick({0, {}}), "");
}

TEST_F(desktop_picker_test, closing_ends_open_dialogs_and_refuses_new_ones) {
  desktop_picker picker(opts(program("zenity", "exec sleep 60")));
  auto waiting = std::async(std::launch::async, [&] { return picker.pick({0, {}}); });
  ASSERT_TRUE(wait_until([&] { return picker.open_count() == 1; }));
  picker.close_all();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(picker.open_count(), 0u);

  fs::remove(args_file());
  EXPECT_EQ(picker.pick({0, {}}), "");
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(desktop_picker_test, a_dialog_left_open_is_closed_after_the_limit) {
  auto o = opts(program("zenity", "exec sleep 60"));
  o.limit = std::chrono::milliseconds(300);
  desktop_picker picker(o);
  EXPECT_EQ(picker.pick({1, {}}), "");
  EXPECT_EQ(picker.open_count(), 0u);
}

}  // namespace
}  // namespace velmora::test
