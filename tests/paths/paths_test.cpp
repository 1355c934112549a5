/*
 * Checks where data, temporary files, resources and downloads are looked for. A folder set in
 * cfg() comes first; clearing it brings out the default, taken from the environment or from the
 * place of the executable. Asking for the data or temporary folder also creates it with mode 0700,
 * and if that fails the working folder is used. The downloads folder is only named by its path
 * function; creating it is a separate step that follows the umask.
 */
#include "core/paths/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/paths/downloads_folder.hpp"
#include "core/paths/user_folders.hpp"
#include "tests/paths/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using velmora::test::write_text;

// Gives the permission bits with setuid, setgid and sticky. A failed stat gives a value outside
// 07777, so a missing path never matches an expected mode. stat follows links, so a link reports
// the mode of its target.
unsigned mode_of(fs::path const& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

TEST(join_path, rules) {
  struct row {
    char const* folder;
    char const* name;
    char const* joined;
  };
  // An empty folder and "." add no prefix, while "./" is kept as written. A slash is added only if
  // the folder does not end in one, so "/a/b" and "/a/b/" give the same path.
  row const rows[] = {
      {"", "settings.dat", "settings.dat"},
      {".", "settings.dat", "settings.dat"},
      {"/a/b", "settings.dat", "/a/b/settings.dat"},
      {"/a/b/", "settings.dat", "/a/b/settings.dat"},
      {"/", "x", "/x"},
      {"./", "x", "./x"},
      {"..", "x", "../x"},
      {"rel", "a/b", "rel/a/b"},
  };
  for (auto const& r : rows) EXPECT_EQ(velmora::join_path(r.folder, r.name), r.joined);
}

class paths_test : public velmora::test::sandbox_test {
 protected:
  velmora::test::scoped_env env_;
};

TEST_F(paths_test, configured_data_folder_is_created_private) {
  fs::path const data = sandbox().path() / "data";
  ASSERT_FALSE(fs::exists(data));
  // Asking for a file path is enough to create the folder, which the assertion above showed to be
  // missing.
  EXPECT_EQ(settings_file_path(), (data / "settings.dat").string());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), 0700u);

  EXPECT_EQ(app_support_folder_path(), data.string());
  EXPECT_EQ(users_file_path(), (data / "users.conf").string());
  EXPECT_EQ(resume_file_path(), (data / "resume.dat").string());
  EXPECT_EQ(store_file_path(), (data / "store.dat").string());
  EXPECT_EQ(session_state_path(), (data / ".ses_state").string());
  EXPECT_EQ(data_file_path("webui.zip"), (data / "webui.zip").string());
  EXPECT_EQ(helper_executable_path(),
            (data / "helper.app" / "Contents" / "MacOS" / "helper").string());

  // Created again on the next call when it went away.
  fs::remove_all(data);
  EXPECT_EQ(app_support_folder_path(), data.string());
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(paths_test, default_data_folder_follows_xdg_data_home) {
  cfg().data_folder.clear();
  fs::path const xdg = sandbox().path() / "xdg" / "share";
  env_.set("XDG_DATA_HOME", xdg.string());
  fs::path const data = xdg / velmora::executable_name();
  // Ties the test to the name of its own binary; renaming the test program breaks this line.
  EXPECT_EQ(velmora::executable_name(), "test_paths");

  EXPECT_EQ(app_support_folder_path(), data.string());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(xdg), 0700u);  // missing parents are private too

  // A relative XDG_DATA_HOME is ignored (XDG rule): ~/.local/share.
  env_.set("XDG_DATA_HOME", "relative/share");
  // Keeps the fallback inside the sandbox instead of the real home folder of whoever runs the
  // test.
  env_.set("HOME", sandbox().str());
  EXPECT_EQ(app_support_folder_path(),
            (sandbox().path() / ".local" / "share" / velmora::executable_name()).string());
}

// An existing data folder loses the rights of group and others; its parent
// and the folder a link points to keep theirs.
TEST_F(paths_test, existing_data_folder_is_made_private) {
  struct row {
    unsigned before;
    unsigned after;
  };
  // Rights are only taken away, never added: 02770 loses setgid and the group bits and becomes
  // 0700, while 0500 stays 0500 without gaining owner write.
  row const rows[] = {{0777, 0700}, {0755, 0700}, {02770, 0700}, {0700, 0700}, {0500, 0500}};
  fs::path const parent = sandbox().path() / "shared";
  fs::create_directory(parent);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  fs::path const data = parent / "data";
  cfg().data_folder = data.string();
  for (auto const& r : rows) {
    fs::create_directory(data);
    // Set explicitly, because the umask would cut the mode of a newly created folder.
    ASSERT_EQ(::chmod(data.c_str(), r.before), 0);
    EXPECT_EQ(app_support_folder_path(), data.string()) << std::oct << r.before;
    EXPECT_EQ(mode_of(data), r.after) << std::oct << r.before;
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    fs::remove_all(data);
  }
  EXPECT_EQ(mode_of(parent), 0755u);

  fs::path const target = sandbox().path() / "elsewhere";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  // The loop removed the last folder, so the name is free for the link. The path returned below is
  // that of the link, not of its target.
  fs::create_directory_symlink(target, data);
  EXPECT_EQ(app_support_folder_path(), data.string());
  EXPECT_EQ(mode_of(target), 0777u);
}

TEST_F(paths_test, unavailable_data_folder_puts_files_in_the_working_folder) {
  write_text(sandbox().path() / "plain-file", "x");
  cfg().data_folder.clear();
  // A path below a plain file cannot be created by anyone, root included, so the failure does not
  // depend on who runs the test.
  env_.set("XDG_DATA_HOME", (sandbox().path() / "plain-file" / "share").string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(app_support_folder_path(), ".");
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("app_support_folder_path"), std::string::npos) << err;
  // The fallback folder "." adds no prefix, as in the join_path rules, so the bare file name is
  // left.
  EXPECT_EQ(settings_file_path(), "settings.dat");
  EXPECT_EQ(data_file_path("store.dat"), "store.dat");

  // The same for a configured folder that cannot be made.
  cfg().data_folder = (sandbox().path() / "plain-file" / "data").string();
  EXPECT_EQ(resume_file_path(), "resume.dat");
}

TEST_F(paths_test, temporary_folder) {
  fs::path const configured = sandbox().path() / "tmp" / "deeper";
  // Two levels are missing here, so the parent has to be created as well.
  cfg().temp_folder = configured.string();
  EXPECT_EQ(temp_folder_path(), configured.string());
  EXPECT_EQ(mode_of(configured), 0700u);

  cfg().temp_folder.clear();
  fs::path const cache = sandbox().path() / "cache";
  env_.set("XDG_CACHE_HOME", cache.string());
  fs::path const tmp = cache / velmora::executable_name() / "tmp";
  EXPECT_EQ(temp_folder_path(), tmp.string());
  EXPECT_EQ(mode_of(tmp), 0700u);

  write_text(sandbox().path() / "plain-file", "x");
  // The cache folder is now a plain file, so nothing can be created below it and the working
  // folder is used.
  env_.set("XDG_CACHE_HOME", (sandbox().path() / "plain-file").string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(temp_folder_path(), ".");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("temp_folder_path"), std::string::npos);
}

TEST_F(paths_test, resources_beside_the_executable_unless_configured) {
  EXPECT_EQ(resource_folder_path(), (sandbox().path() / "resources").string());
  cfg().resources_folder.clear();
  fs::path const exe = velmora::executable_path();
  EXPECT_EQ(resource_folder_path(), (exe.parent_path() / "resources").string());
  EXPECT_FALSE(exe.empty());
}

TEST(user_dirs, download_dir_table) {
  struct row {
    char const* text;
    std::optional<std::string> dir;
  };
  // $HOME is replaced only as a whole name, so "$HOMEX/dl" is refused. The last assignment wins,
  // escaped quotes are unescaped, and leading blanks, a CRLF ending or a missing final newline do
  // no harm. A relative path or a missing closing quote gives no folder.
  row const rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/home/u/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/With \\\"quote\\\"\"\r\n", "/home/u/With \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},  // a disabled folder is the home folder
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
      {"#XDG_DOWNLOAD_DIR=\"/a\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& r : rows)
    EXPECT_EQ(velmora::download_dir_from_user_dirs(r.text, "/home/u"), r.dir) << r.text;
}

TEST_F(paths_test, downloads_folder) {
  EXPECT_EQ(downloads_folder_path(), (sandbox().path() / "downloads").string());
  cfg().downloads_folder.clear();
  fs::path const home = sandbox().path() / "home";
  env_.set("HOME", home.string());
  env_.set("XDG_CONFIG_HOME", (sandbox().path() / "config").string());
  // There is no user-dirs.dirs yet, so the answer is Downloads in the home folder. Once the file
  // is written, the next call follows it, so the first answer must not be cached.
  EXPECT_EQ(downloads_folder_path(), (home / "Downloads").string());
  write_text(sandbox().path() / "config" / "user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(downloads_folder_path(), (home / "Fetched").string());
}

// The default downloads folder is made with its parents, the umask deciding
// its mode; any other folder is never made; a file in the way is an error.
TEST_F(paths_test, default_downloads_folder_is_made_when_missing) {
  fs::path const home = sandbox().path() / "home";
  // The path that downloads_folder_path() returns counts as the default here. None of its levels
  // below the sandbox exists yet.
  cfg().downloads_folder = (home / "nested" / "Downloads").string();
  // With 027 a folder asked for with 0777 gets 0750. The umask belongs to the whole process, so it
  // is put back right after the one call, before any expectation.
  mode_t const old_mask = ::umask(027);
  std::error_code const made = velmora::make_default_downloads_folder(downloads_folder_path());
  ::umask(old_mask);
  // A set error_code converts to true, so false means success.
  EXPECT_FALSE(made) << made.message();
  EXPECT_TRUE(fs::is_directory(home / "nested" / "Downloads"));
  EXPECT_EQ(mode_of(home / "nested" / "Downloads"), 0750u);
  EXPECT_EQ(mode_of(home / "nested"), 0750u);
  // Already there: nothing to do.
  EXPECT_FALSE(velmora::make_default_downloads_folder(downloads_folder_path()));

  // A configured folder elsewhere (a drive that is not mounted) stays missing.
  fs::path const other = sandbox().path() / "media" / "usb" / "torrents";
  // No error is returned although nothing is made, so a caller cannot conclude from success that
  // the folder exists.
  EXPECT_FALSE(velmora::make_default_downloads_folder(other.string()));
  EXPECT_FALSE(fs::exists(sandbox().path() / "media"));

  // A file where a folder should be: the error says so.
  write_text(sandbox().path() / "blocker", "x");
  // The parent is a regular file, so the folder cannot be created, and here the caller must be
  // told.
  cfg().downloads_folder = (sandbox().path() / "blocker" / "Downloads").string();
  std::error_code const blocked = velmora::make_default_downloads_folder(downloads_folder_path());
  EXPECT_EQ(blocked, std::errc::not_a_directory) << blocked.message();
}

}  // namespace

}  // namespace velmora
