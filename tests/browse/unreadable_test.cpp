// A folder the program may not read. Root reads everything, so when the
// tests run as root the checks run in a child of this test program started
// as "nobody" through setpriv.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/browse/browse_actions.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "tests/browse/browse_fixture.hpp"
#include "tests/support/temp_dir.hpp"

// Builds a small folder tree with one folder closed to other users, then checks what the browse
// actions report about it. check_tree holds the checks. As root, the parent test starts this same
// binary again, filtered to the browse_child test, and passes the tree's path in an environment
// variable. The child answers through its exit status and a marker file next to the tree, so the
// tree and its rights must be complete before the spawn.
extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr char tree_variable[] = "VELMORA_BROWSE_UNREADABLE_TREE";

// tree/{open/{x.bin}, locked/{inside/, hidden.bin}, file.bin}; locked has no rights for others.
void make_tree(fs::path const& tree) {
  write_text(tree / "open" / "x.bin", std::string(10, 'x'));
  write_text(tree / "locked" / "hidden.bin", std::string(1000, 'h'));
  fs::create_directories(tree / "locked" / "inside");
  write_text(tree / "file.bin", std::string(5, 'f'));
  // Sets 0755 whatever the umask was. The tree's parent is included because another user needs the
  // execute right on it to reach the tree at all.
  for (auto const& p :
       {tree.parent_path(), tree, tree / "open", tree / "open" / "x.bin", tree / "file.bin"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tree / "locked", fs::perms::owner_all);
}

nlohmann::json call(void (*action)(nlohmann::json&, std::string_view,
                                   velmora::permissions_interface const*, tasks_ptr),
                    platform_tasks& tasks, std::string const& args) {
  nlohmann::json reply = nlohmann::json::object();
  // Full permissions leave the file system's own rights as what keeps locked closed.
  action(reply, args, &velmora::full_permissions::instance(), &tasks);
  return reply;
}

void check_tree(fs::path const& tree) {
  platform_tasks tasks;
  fs::path const locked = tree / "locked";
  auto reply = call(folder_contents_action, tasks,
                    "action=foldercontents&path=" + escape_arg(tree.string()));
  // Refers into reply, so it must not be used once reply is assigned again below.
  auto const& folders = reply["subfolders"];
  ASSERT_EQ(folders.size(), 2u) << reply.dump();
  EXPECT_EQ(folders[0]["name"], "locked");
  EXPECT_EQ(folders[0]["read"], false);
  EXPECT_EQ(folders[1]["name"], "open");
  EXPECT_EQ(folders[1]["read"], true);

  reply = call(folder_contents_action, tasks,
               "action=foldercontents&files=1&path=" + escape_arg(locked.string()));
  // A missing key would read as null, which differs from an empty array, so this also checks that
  // the key is there.
  EXPECT_EQ(reply["subfolders"], nlohmann::json::array()) << reply.dump();
  EXPECT_EQ(reply["subfiles"], nlohmann::json::array());
  auto const& meta = reply["meta"];
  EXPECT_EQ(meta["read"], false);
  EXPECT_EQ(meta["is_file"], false);
  EXPECT_EQ(meta["item_path"], locked.string());
  EXPECT_EQ(meta["parent"], tree.string());
  EXPECT_TRUE(meta.contains("drive"));

  reply = call(folder_size_action, tasks, "action=folder-size&path=" + escape_arg(tree.string()));
  // x.bin (10) and file.bin (5) make 15; counting hidden.bin would give 3 files and 1015 bytes.
  EXPECT_EQ(reply["file_count"], 2);
  EXPECT_EQ(reply["size"], 15);

  // Finding that locked exists takes rights on its parent only, not on locked itself.
  reply = call(verify_path_action, tasks, "action=verify-path&path=" + escape_arg(locked.string()));
  EXPECT_EQ(reply["exists"], 1);
}

// Runs in the child only.
TEST(browse_child, unreadable_checks) {
  char const* tree = std::getenv(tree_variable);
  // In an ordinary run of the whole binary the variable is unset, and the test skips itself.
  if (tree == nullptr)
    GTEST_SKIP() << "runs as a child of unreadable_folder_is_listed_without_content";
  check_tree(tree);
  // Tells the parent that the checks ran at all.
  write_text(fs::path(tree).parent_path() / "child_ran", "yes");
}

TEST(browse_unreadable, unreadable_folder_is_listed_without_content) {
  temp_dir dir;
  fs::path const tree = dir.path() / "tree";
  // Has to precede the widening below, since it sets dir to 0755, which would deny the child its
  // write.
  make_tree(tree);
  // The child leaves a mark here.
  fs::permissions(dir.path(), fs::perms::all);
  if (::geteuid() != 0) {
    check_tree(tree);
    return;
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";

  // Resolved here because in the spawned process the link would name setpriv.
  std::string const self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"/usr/bin/setpriv",
                                   "--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups",
                                   self,
                                   "--gtest_filter=browse_child.unreadable_checks"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {std::string(tree_variable) + "=" + tree.string()};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Pointers are taken only once env_text is full: growing it could move the strings and leave
  // them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = -1;
  // rc is checked only after the destroy call, as a failed ASSERT returns at once and would skip
  // it.
  int const rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  bool ended = false;
  // 1200 waits of 50 ms make 60 s.
  for (int i = 0; i < 1200 && !ended; ++i) {  // at most a minute
    if (::waitpid(pid, &status, WNOHANG) == pid)
      ended = true;
    else
      ::usleep(50000);
  }
  // The blocking wait reaps the killed child before dir is cleaned up; ended stays false, so the
  // test still fails.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks failed as user nobody (output above)";
  // A skipped test also exits with 0, so the status alone would not show that the checks were
  // reached.
  EXPECT_TRUE(fs::exists(dir.path() / "child_ran"));
}

}  // namespace
}  // namespace velmora::test
