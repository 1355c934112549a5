/*
 * Checks how a mounts table becomes the list of volumes offered to the user. Most cases write
 * their own table into a sandbox and pass its path with a home directory, so the result depends on
 * the text and on which mount points exist there. The last case reads the real machine and so
 * checks only what holds on any host.
 */
#include "core/paths/volumes.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_env.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using velmora::test::write_text;

class volumes_test : public velmora::test::sandbox_test {};

TEST(mount_field, octal_escapes) {
  EXPECT_EQ(velmora::decode_mount_field("/media/u/My\\040Disk"), "/media/u/My Disk");
  EXPECT_EQ(velmora::decode_mount_field("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  // An escape needs a backslash and three octal digits. Two digits at the end of the text, or an 8
  // or 9 among the three, leave the characters as they are.
  EXPECT_EQ(velmora::decode_mount_field("trailing\\04"), "trailing\\04");
  EXPECT_EQ(velmora::decode_mount_field("not\\089octal"), "not\\089octal");
  EXPECT_EQ(velmora::decode_mount_field(""), "");
}

TEST_F(volumes_test, writable_volumes_and_the_root) {
  fs::path const s = sandbox().path();
  // The mount points must exist for their rows to be judged on type and options; "gone" is left
  // out on purpose, to be dropped as missing.
  for (char const* d : {"usb", "My Disk", "ro-disk", "proc", "shm", "cg", "ovl"})
    fs::create_directories(s / "mnt" / d);
  // A mount point that is a regular file, as bind mounts can have, must not be listed.
  write_text(s / "mnt" / "file-mount", "x");
  std::string const m = (s / "mnt").string();

  std::string const mounts =
      "/dev/sda1 / ext4 ro,relatime 0 0\n"
      "proc " +
      m +
      "/proc proc rw,nosuid 0 0\n"
      "/dev/sdb1 " +
      m +
      "/usb vfat rw,nosuid,nodev,uid=1000 0 0\n"
      "tmpfs " +
      m +
      "/shm tmpfs rw,nosuid 0 0\n"
      "/dev/sdc1 " +
      m +
      "/My\\040Disk ext4 rw,relatime 0 0\n"
      "/dev/sdd1 " +
      m +
      "/ro-disk ext4 ro,relatime 0 0\n"
      "cgroup2 " +
      m +
      "/cg cgroup2 rw 0 0\n"
      "overlay " +
      m +
      "/ovl overlay rw 0 0\n"
      "/dev/sda1 " +
      m +
      "/file-mount ext4 rw 0 0\n"
      "/dev/sde1 " +
      m +
      "/gone ext4 rw 0 0\n"
      "short line\n"
      "\n";
  write_text(s / "mounts", mounts);

  auto const v = velmora::mounted_volumes_from((s / "mounts").string(), "/home/u");
  // The root comes first although its row says ro, and its path is the home directory passed in.
  // The others follow in table order, with the \040 in My Disk decoded to a space. Volumes that
  // are read-only, virtual, missing or not directories are dropped, as are malformed lines.
  std::vector<browser_record> const expected = {
      {{"name", "Computer"}, {"path", "/home/u"}, {"root", "/"}},
      {{"name", "usb"}, {"path", m + "/usb"}, {"root", m + "/usb"}},
      {{"name", "My Disk"}, {"path", m + "/My Disk"}, {"root", m + "/My Disk"}},
  };
  EXPECT_EQ(v, expected);
}

TEST_F(volumes_test, remount_takes_the_visible_mount) {
  fs::path const s = sandbox().path();
  fs::create_directories(s / "disk");
  std::string const d = (s / "disk").string();
  // The same mount point appears twice, first rw and then ro. The later line covers the earlier
  // one, so the disk must vanish instead of being listed from its rw line.
  write_text(s / "mounts",
             "overlay / overlay rw 0 0\n"
             "/dev/sdb1 " +
                 d +
                 " ext4 rw 0 0\n"
                 "/dev/sdb1 " +
                 d + " ext4 ro 0 0\n");
  auto v = velmora::mounted_volumes_from((s / "mounts").string(), "/home/u");
  ASSERT_EQ(v.size(), 1u);  // the root, even on overlay; the disk is now read-only
  EXPECT_EQ(v[0].at("root"), "/");
}

TEST_F(volumes_test, root_is_listed_without_a_mounts_file) {
  // An empty home directory makes the root's path fall back to "/".
  auto v = velmora::mounted_volumes_from((sandbox().path() / "none").string(), "");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], (browser_record{{"name", "Computer"}, {"path", "/"}, {"root", "/"}}));
}

TEST(mounted_volumes, this_machine_lists_its_root_once) {
  auto v = mounted_volumes();
  int roots = 0;
  for (auto const& r : v) {
    EXPECT_EQ(r.size(), 3u);
    // The comparison adds 1 for a root record and 0 for others.
    roots += r.at("root") == "/";
  }
  EXPECT_EQ(roots, 1);
}

}  // namespace

}  // namespace velmora
