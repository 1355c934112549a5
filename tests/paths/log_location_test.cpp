#include "core/paths/log_location.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/paths/paths.hpp"
#include "tests/support/test_env.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;

class log_location_test : public velmora::test::sandbox_test {
 protected:
  // An executable path inside a fresh folder of the given mode.
  std::string exe_in(std::string const& name, unsigned mode) {
    fs::path const folder = sandbox().path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return (folder / "velmora").string();
  }
};

TEST_F(log_location_test, beside_the_executable_only_in_a_folder_of_our_own) {
  struct row {
    char const* folder;
    unsigned mode;
    bool beside;
  };
  row const rows[] = {
      {"own", 0755, true},
      {"private", 0700, true},
      {"group-writable", 0775, false},
      {"world-writable", 0757, false},
      {"sticky-tmp-like", 01777, false},
      {"no-write-bit", 0555, false},
  };
  for (auto const& r : rows)
    EXPECT_EQ(velmora::log_beside_executable(exe_in(r.folder, r.mode)), r.beside) << r.folder;

  // Installed locations always log into the data folder.
  for (char const* installed :
       {"/usr/bin/velmora", "/usr/local/bin/velmora", "/opt/velmora/velmora", "/usr"})
    EXPECT_FALSE(velmora::log_beside_executable(installed)) << installed;
  // A lexical detour does not leave /usr.
  EXPECT_FALSE(velmora::log_beside_executable("/tmp/../usr/bin/velmora"));
  // Names that only begin like those folders are not inside them.
  fs::create_directories(sandbox().path() / "usrlocal");
  EXPECT_TRUE(velmora::log_beside_executable((sandbox().path() / "usrlocal" / "x").string()));
  // Relative or missing paths: the data folder.
  EXPECT_FALSE(velmora::log_beside_executable(""));
  EXPECT_FALSE(velmora::log_beside_executable("velmora"));
  EXPECT_FALSE(velmora::log_beside_executable((sandbox().path() / "missing" / "x").string()));
}

TEST_F(log_location_test, a_folder_owned_by_someone_else_is_not_used) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string const exe = exe_in("theirs", 0755);
  ASSERT_EQ(::chown(fs::path(exe).parent_path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(velmora::log_beside_executable(exe));
}

TEST_F(log_location_test, configured_log_file_wins) {
  EXPECT_EQ(log_file_path(), (sandbox().path() / "vlweb.log").string());
  cfg().log_file.clear();
  std::string const path = log_file_path();
  EXPECT_TRUE(path.ends_with("/vlweb.log")) << path;
}

}  // namespace

}  // namespace velmora
