// The helper's places and its install: a staged bundle replaces the
// installed one in one rename, a running helper child is told to stop first,
// and anything but a real staged folder leaves everything alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/platform/update_platform.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

// Stages bundles in a sandbox, runs a real child process out of the installed one, and calls
// install_staged_helper to see which files, which process and which log lines change. make_bundle
// writes a marker text that tells later which bundle ended up where, and helper_child puts its
// executable into a bundle, starts it and reports how it ended. The last test needs no process and
// reads a made-up process table instead. environ is declared here by hand, as POSIX asks of
// programs, and is passed on to the spawned child.
extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// A child of this process whose command name is "helper": a copy of sleep
// installed as a helper bundle's executable. Killed and reaped at the end.
class helper_child {
 public:
  explicit helper_child(fs::path const& bundle) {
    fs::path const exe = bundle / "Contents/MacOS/helper";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    std::string const path = exe.string();
    char const* argv[] = {path.c_str(), "300", nullptr};
    // posix_spawn returns the error number itself and may leave pid_ unspecified on failure, so
    // pid_ is set back to -1.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0)
      pid_ = -1;
    // The name is the executable's once the exec has happened.
    if (pid_ > 0) test::wait_until([&] { return find_process_by_name(::getpid()) == pid_; });
  }
  ~helper_child() {
    // Both conditions matter: kill with -1 would signal every process the user may signal, and a
    // reaped pid may already belong to someone else.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // With WNOHANG, waitpid answers 0 for a child that has not ended, without blocking.
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Blocks until the child ends (it ends by itself after 300 s at the latest).
  int end_signal() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // 0 stands for a normal exit, so a child that simply slept out its time cannot pass for one
    // stopped by a signal.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Writes no Contents/MacOS/helper, so such a bundle cannot run until helper_child copies an
// executable into it.
void make_bundle(fs::path const& bundle, std::string const& marker) {
  write_text(bundle / "Contents/Info.plist", marker);
  write_text(bundle / "Contents/MacOS/data", marker);
}

class update_platform_test : public sandbox_test {
 protected:
  update_platform_test() {
    ::unsetenv("VELMORA_WALLET_HELPER");
    // Read in the constructor body, once the sandbox_test base is in place and the override is
    // gone from the environment.
    places = current_helper_places();
  }
  helper_places places;
  log_capture log{"update_platform"};
  // Takes its logger from log, which therefore has to be declared above it.
  update_platform platform{log.logger()};
};

TEST_F(update_platform_test, places_lie_in_the_data_folder_and_the_helper_path_can_be_overridden) {
  fs::path const data = app_support_folder_path();
  EXPECT_EQ(places.installed, (data / "helper.app").string());
  EXPECT_EQ(places.staged, (data / "staging/helper.app").string());
  EXPECT_EQ(platform.helper_executable_path(), helper_executable_path());
  EXPECT_EQ(platform.helper_executable_path(),
            (data / "helper.app/Contents/MacOS/helper").string());
  ::setenv("VELMORA_WALLET_HELPER", "/opt/dev/helper", 1);
  // platform was built before the variable was set, so the override is looked up on the call and
  // not at construction.
  EXPECT_EQ(platform.helper_executable_path(), "/opt/dev/helper");
  ::unsetenv("VELMORA_WALLET_HELPER");
  EXPECT_EQ(platform.file_version("/bin/sh"), "");
  EXPECT_FALSE(platform.verify_download("/bin/sh", *log.logger()));

  std::string const staging = helper_staging_folder();
  ASSERT_EQ(staging, (data / "staging").string());
  // Compares the full set of permission bits: the owner has 0700, group and others have nothing.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  // Makes the mode 0750. The call then answers with an empty path instead of tightening the folder
  // and going on.
  fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(helper_staging_folder(), "") << "a folder others can read is not private";
}

TEST_F(update_platform_test, anything_but_a_staged_folder_installs_nothing_and_stops_nothing) {
  struct row {
    char const* name;
    void (*stage)(fs::path const& staged, fs::path const& elsewhere);
  };
  row const rows[] = {
      {"nothing staged", [](fs::path const&, fs::path const&) {}},
      {"a file", [](fs::path const& s, fs::path const&) { write_text(s, "x"); }},
      {"a symlink to a bundle",
       [](fs::path const& s, fs::path const& elsewhere) {
         // The target is a complete bundle, so the link itself is the one thing left to refuse.
         make_bundle(elsewhere, "elsewhere");
         // Creating a symlink does not create the folders above it.
         fs::create_directories(s.parent_path());
         fs::create_directory_symlink(elsewhere, s);
       }},
  };
  make_bundle(places.installed, "old");
  // One child lives through all three rows, so a stop caused by an earlier row would still show in
  // a later one.
  helper_child child(places.installed);
  ASSERT_GT(child.pid(), 0);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the staging folder as a whole, so that a row starts without the file or link of the
    // row before.
    fs::remove_all(fs::path(places.staged).parent_path());
    r.stage(places.staged, sandbox().sub("elsewhere"));
    EXPECT_FALSE(platform.helper_update_staged());
    EXPECT_FALSE(platform.install_staged_helper());
    EXPECT_TRUE(child.running());
    EXPECT_EQ(read_text(fs::path(places.installed) / "Contents/Info.plist"), "old");
  }
  // A refusal is silent too: three rows leave no log line.
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(update_platform_test, a_staged_bundle_replaces_the_running_helper_after_sigterm) {
  make_bundle(places.installed, "old");
  // A file the new bundle lacks. If it is still there afterwards, the bundles were merged instead
  // of swapped.
  write_text(fs::path(places.installed) / "Contents/MacOS/only-in-old", "x");
  make_bundle(places.staged, "new");
  helper_child child(places.installed);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(platform.helper_update_staged());

  EXPECT_TRUE(platform.install_staged_helper());
  // SIGTERM and not SIGKILL: the helper is asked to end. The call blocks until the child is gone
  // and also reaps it, so the destructor leaves it alone.
  EXPECT_EQ(child.end_signal(), SIGTERM);
  EXPECT_EQ(read_text(fs::path(places.installed) / "Contents/Info.plist"), "new");
  EXPECT_FALSE(fs::exists(fs::path(places.installed) / "Contents/MacOS/only-in-old"));
  // symlink_status does not follow links, so even a dangling link left at the staged place would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(places.staged)));
  EXPECT_FALSE(platform.helper_update_staged());
  EXPECT_EQ(log.count_containing("shutting down process " + std::to_string(child.pid())), 1);
  EXPECT_EQ(log.count_containing("Successfully replaced the old app at " + places.installed +
                                 " with temporary " + places.staged),
            1);
  // Nothing staged any more: the next launch's install does nothing.
  EXPECT_FALSE(platform.install_staged_helper());
}

TEST_F(update_platform_test, with_no_bundle_installed_the_staged_one_is_moved_into_place) {
  struct row {
    char const* name;
    // Prepares what stands at the installed place before the install; the second path is room for
    // a link's target.
    void (*installed)(fs::path const& place, fs::path const& elsewhere);
  };
  row const rows[] = {
      {"nothing there", [](fs::path const&, fs::path const&) {}},
      {"a file there", [](fs::path const& p, fs::path const&) { write_text(p, "junk"); }},
      {"a symlink to a bundle there",
       [](fs::path const& p, fs::path const& elsewhere) {
         make_bundle(elsewhere, "elsewhere");
         fs::create_directory_symlink(elsewhere, p);
       }},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // remove_all deletes a link without following it, so elsewhere needs its own removal below.
    fs::remove_all(places.installed);
    fs::remove_all(sandbox().sub("elsewhere"));
    make_bundle(places.staged, "new");
    r.installed(places.installed, sandbox().sub("elsewhere"));
    EXPECT_TRUE(platform.install_staged_helper());
    // Looks at the place itself: a link to a folder would fail here, so the old link must have
    // been replaced and not written through.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(places.installed)));
    EXPECT_EQ(read_text(fs::path(places.installed) / "Contents/Info.plist"), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(places.staged)));
    // Exists in the symlink row alone; the other two rows have no target to compare.
    if (fs::exists(sandbox().sub("elsewhere"))) {
      EXPECT_EQ(read_text(fs::path(sandbox().sub("elsewhere")) / "Contents/Info.plist"),
                "elsewhere")
          << "the link's target is not touched";
    }
  }
  // The log is not cleared between rows, so 3 means one line for each. The wording differs from
  // the replacement of an installed bundle, which marks this as the other path.
  EXPECT_EQ(log.count_containing("New app at " + places.staged + " moved successfully to " +
                                 places.installed),
            3);
  EXPECT_EQ(log.count_containing("shutting down"), 0);
}

TEST_F(update_platform_test, the_process_table_is_matched_by_parent_and_exact_name) {
  // Passed as the third argument, this folder stands in for the system's process table.
  fs::path const proc = sandbox().sub("proc", true);
  struct entry {
    char const* pid;
    char const* stat;
  };
  // A stat line reads pid, name in parentheses, state, parent pid. The name may hold parentheses
  // itself, so it has to end at the last ")": pid 42 is called "my (helper)", which is not
  // "helper".
  entry const table[] = {
      {"self", "1 (helper) S 1 1"},            // not a pid
      {"40", "40 (helper) S 99 40 40 0"},      // another parent
      {"41", "41 (helpers) S 7 41 41 0"},      // another name
      {"42", "42 (my (helper)) S 7 42 42 0"},  // parentheses inside the name
      {"50", "50 (helper) S 7 50 50 0"},       // the match
      {"43", "43 (helper) Z 7 43 43 0"},       // a lower pid matches too
      {"44", "44 (helper"},                    // cut short
  };
  for (auto const& e : table) write_text(proc / e.pid / "stat", e.stat);
  // Both 43 and 50 fit, and the lower pid is the answer, whatever order the folder is listed in.
  // 43 is in state Z, an ended child not yet reaped, and still matches.
  EXPECT_EQ(find_process_by_name(7, "helper", proc.string()), 43);
  EXPECT_EQ(find_process_by_name(7, "my (helper)", proc.string()), 42);
  EXPECT_EQ(find_process_by_name(8, "helper", proc.string()), -1);
  // A process table that cannot be read gives the same -1 as no match.
  EXPECT_EQ(find_process_by_name(7, "helper", sandbox().sub("no-proc")), -1);
}

}  // namespace
}  // namespace velmora::test
