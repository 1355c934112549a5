// Single instance with real processes: launches of the probe program take
// the instance or hand their arguments over; refused messages; stale
// sockets; racing starts; an exec of the running instance; signals.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/probe_process.hpp"
#include "tests/shell/shell_env.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Starts the probe program as separate processes in the sandbox and follows them through their
// output lines, stderr and exit codes. A test usually brings up one process with primary(), then
// starts others with launch(), which hand their arguments over and exit, and looks for the
// matching "open " line from the first. send_raw() bypasses the launching side and talks to the
// socket itself, for messages a real launch would not send. The processes meet through the runtime
// folder, which holds the socket and the lock, so a test that needs a broken or leftover state
// prepares that folder before the first launch.
class InstanceTest : public shell_env_test {
 protected:
  std::unique_ptr<probe_process> launch(std::vector<std::string> args,
                                        std::map<std::string, std::string> extra = {},
                                        std::filesystem::path cwd = {}) {
    // The program's own path has to come first, as argument zero.
    args.insert(args.begin(), VELMORA_SHELL_PROBE);
    auto env_map = env();
    // An extra variable replaces one of the same name from the fixture's environment.
    for (auto const& [k, v] : extra) env_map[k] = v;
    if (cwd.empty()) cwd = sandbox().path();
    return std::make_unique<probe_process>(std::move(args), cwd, env_map);
  }

  // Starts the probe and waits until it is the running instance.
  std::unique_ptr<probe_process> primary(std::map<std::string, std::string> extra = {}) {
    auto p = launch({}, std::move(extra));
    // Waiting for this line keeps a later launch from racing the first one for the instance. It is
    // an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(p->wait_line("primary")) << p->stderr_text();
    return p;
  }

  // Sends raw bytes to the running instance's socket; its answer.
  std::string send_raw(std::string const& bytes) {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string const path = runtime_dir() + "/instance.sock";
    // The added 1 copies the closing NUL too.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      // A text of its own, so that a failed connection cannot pass for the answer "refused".
      return "no connection";
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      // One send may take only part of a long message, so the loop goes on from off. MSG_NOSIGNAL
      // makes a closed peer an error here instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The half-close above marks the end of the message but leaves the other direction open; the
    // answer is read until the peer closes its end.
    std::string reply;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }
};

TEST_F(InstanceTest, LaterLaunchesHandTheirArgumentsOverAndExit) {
  auto first = primary();
  // The later launches run in a different folder from the first, so the expected paths under it
  // show that relative names are resolved where they were typed.
  std::filesystem::path const other = sandbox().sub("other folder", true);
  struct row {
    std::vector<std::string> args;
    nlohmann::json opened;
  };
  std::string const dir = other.string();
  // A launch without arguments still reports to the running instance, as an empty array. After
  // "--" a name with a leading dash is a file and not an option.
  std::vector<row> const rows = {
      {{"x.torrent"}, {dir + "/x.torrent"}},
      {{"with space.torrent"}, {dir + "/with space.torrent"}},
      {{"ünïcødé.torrent"}, {dir + "/ünïcødé.torrent"}},
      {{"file:///tmp/a%20b.torrent"}, {"/tmp/a b.torrent"}},
      {{"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
       {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}},
      {{}, nlohmann::json::array()},
      {{"--", "-dash.torrent", "magnet:?a"}, {dir + "/-dash.torrent", "magnet:?a"}},
  };
  for (auto const& r : rows) {
    auto second = launch(r.args, {}, other);
    EXPECT_EQ(second->wait_exit(), 0) << second->stderr_text();
    auto line = first->wait_line("open ");
    ASSERT_TRUE(line) << nlohmann::json(r.args).dump();
    // "open " is 5 characters long; the rest of the line is the JSON array.
    EXPECT_EQ(nlohmann::json::parse(line->substr(5)), r.opened) << nlohmann::json(r.args).dump();
  }
}

TEST_F(InstanceTest, UnknownOptionPrintsUsageAndExits2) {
  auto p = launch({"--bogus"});
  EXPECT_EQ(p->wait_exit(), 2);
  EXPECT_NE(p->stderr_text().find("usage: velmora [--headless]"), std::string::npos);
}

TEST_F(InstanceTest, RefusedMessagesAreLoggedOnceAndLeaveTheInstanceServing) {
  auto first = primary();
  // The first three fail as JSON or by their shape. The last is well formed but has over 71680
  // bytes, more than the 65536 allowed, and so gets its own reason.
  std::vector<std::pair<std::string, std::string>> const rows = {
      {"not json", "not a JSON array of strings"},
      {R"({"a":"b"})", "not a JSON array of strings"},
      {R"(["a",[1]])", "not a JSON array of strings"},
      {"[\"" + std::string(70 * 1024, 'a') + "\"]", "too long"},
  };
  for (auto const& [bytes, why] : rows) EXPECT_EQ(send_raw(bytes), "refused") << why;
  // Still serving: a real launch goes through.
  auto second = launch({"magnet:?after"});
  EXPECT_EQ(second->wait_exit(), 0);
  ASSERT_TRUE(first->wait_line("open "));
  ::kill(first->pid(), SIGTERM);
  // The log is read after the exit, when the process can add nothing more to it.
  EXPECT_EQ(first->wait_exit(), 0);
  std::string const err = first->stderr_text();
  for (auto const& [bytes, why] : rows) {
    (void)bytes;
    EXPECT_NE(err.find(why), std::string::npos) << err;
  }
  std::size_t count = 0;
  // Each search starts one character past the last hit. Four refused messages must give exactly
  // four hits, so a refusal logged twice fails as well.
  for (auto pos = err.find("refused"); pos != std::string::npos; pos = err.find("refused", pos + 1))
    ++count;
  EXPECT_EQ(count, rows.size()) << err;
  // Nothing refused reached the loop.
  for (auto const& l : first->lines())
    EXPECT_FALSE(l.starts_with("items ") && l.find("after") == std::string::npos) << l;
}

TEST_F(InstanceTest, AnotherUsersMessageIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto first = primary();
  // Open the way in for the other user; only the credential check is left.
  for (auto const& d : {sandbox().str(), env().at("XDG_RUNTIME_DIR"), runtime_dir()})
    ::chmod(d.c_str(), 0711);
  ::chmod((runtime_dir() + "/instance.sock").c_str(), 0777);
  pid_t const child = ::fork();
  // The child leaves through _exit so that it does not run the exit handlers and destructors it
  // shares with the test process. Code 3 means the user could not be changed, 4 that the answer
  // was not "refused".
  if (child == 0) {
    // The group is changed first, because after setuid the process no longer has the right to do
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string const reply = send_raw(R"(["magnet:?intruder"])");
    ::_exit(reply == "refused" ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::kill(first->pid(), SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_NE(first->stderr_text().find("another user"), std::string::npos);
  for (auto const& l : first->lines()) EXPECT_EQ(l.find("intruder"), std::string::npos);
}

TEST_F(InstanceTest, AStaleSocketIsReplacedByTheNewInstance) {
  // No instance has run yet, so the test makes the folder itself. It needs mode 0700, since a
  // launch stops at a folder open to other users.
  std::filesystem::create_directories(runtime_dir());
  ::chmod(runtime_dir().c_str(), 0700);
  {
    // What an instance killed with SIGKILL leaves: a bound socket file with
    // nobody listening.
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string const path = runtime_dir() + "/instance.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file and close does not remove it, so the path stays while a
    // connection to it fails.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = primary();
  auto second = launch({"magnet:?x"});
  EXPECT_EQ(second->wait_exit(), 0) << second->stderr_text();
  EXPECT_TRUE(first->wait_line("open [\"magnet:?x\"]"));

  // And after a real SIGKILL.
  ::kill(first->pid(), SIGKILL);
  // The killed process must be gone, and its lock with it, before the next launch tries to take
  // the instance.
  first->wait_exit();
  auto third = primary();
  auto fourth = launch({"magnet:?y"});
  EXPECT_EQ(fourth->wait_exit(), 0);
  EXPECT_TRUE(third->wait_line("open [\"magnet:?y\"]"));
}

TEST_F(InstanceTest, RacingStartsMakeOnePrimaryThatGetsEveryOthersItems) {
  constexpr int n = 5;
  std::vector<std::unique_ptr<probe_process>> all;
  for (int i = 0; i < n; ++i) all.push_back(launch({"magnet:?n=" + std::to_string(i)}));
  // Exactly n-1 hand over and exit 0; the one left is the primary.
  probe_process* first = nullptr;
  int exited = 0;
  // The search goes on after the first hit, so that a second primary is noticed.
  for (auto& p : all) {
    if (p->wait_line("primary", 20s)) {
      EXPECT_EQ(first, nullptr) << "two primaries";
      first = p.get();
    }
  }
  ASSERT_NE(first, nullptr);
  for (auto& p : all) {
    if (p.get() == first) continue;
    EXPECT_EQ(p->wait_exit(), 0) << p->stderr_text();
    ++exited;
  }
  EXPECT_EQ(exited, n - 1);
  int received = 0;
  // Each line found adds 1 and a missing one adds 0: with five launches the primary must report
  // four.
  for (int i = 0; i < n - 1; ++i) received += first->wait_line("open ").has_value();
  EXPECT_EQ(received, n - 1);
}

TEST_F(InstanceTest, AnExecOfTheInstanceFindsTheLockFree) {
  // An exec keeps the process and any descriptor not marked close-on-exec, so a lock file left
  // open across it could still be held when the new image asks for the lock.
  auto p = launch({}, {{"VELMORA_PROBE_EXEC_SELF", "1"}});
  ASSERT_TRUE(p->wait_line("exec"));
  // The new image takes the instance again instead of handing over to itself.
  EXPECT_TRUE(p->wait_line("primary", 20s)) << p->stderr_text();
  auto second = launch({"magnet:?z"});
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_TRUE(p->wait_line("open [\"magnet:?z\"]"));
}

TEST_F(InstanceTest, AnUnsafeRuntimeFolderStopsTheLaunch) {
  std::string const run = env().at("XDG_RUNTIME_DIR");
  // The link's target has the proper mode, so the link itself is the only thing wrong in that row.
  std::string const target = sandbox().sub("elsewhere", true);
  ::chmod(target.c_str(), 0700);
  struct row {
    char const* what;
    std::function<void()> make;
  };
  // The first field is also the text that stderr must contain.
  std::vector<row> const rows = {
      {"symbolic link", [&] { std::filesystem::create_directory_symlink(target, runtime_dir()); }},
      {"open to other users",
       [&] {
         std::filesystem::create_directory(runtime_dir());
         ::chmod(runtime_dir().c_str(), 0755);
       }},
      {"not a folder", [&] { std::ofstream(runtime_dir()) << "x"; }},
  };
  for (auto const& r : rows) {
    // Clears what the row before made; for a symbolic link this removes the link and not its
    // target.
    std::filesystem::remove_all(runtime_dir());
    r.make();
    auto p = launch({});
    EXPECT_EQ(p->wait_exit(), 1) << r.what;
    EXPECT_NE(p->stderr_text().find(r.what), std::string::npos) << p->stderr_text();
  }
  // The launch must stop before it creates anything through the link.
  EXPECT_FALSE(std::filesystem::exists(target + "/instance.lock"));
}

TEST_F(InstanceTest, TermAndHupStopInOrderAndASecondSignalEndsAStuckStop) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    auto p = primary();
    ::kill(p->pid(), sig);
    EXPECT_EQ(p->wait_exit(), 0) << sig;
    EXPECT_TRUE(p->wait_line("stopped")) << sig;
  }
  auto stuck = primary({{"VELMORA_PROBE_HANG_ON_STOP", "1"}});
  ::kill(stuck->pid(), SIGINT);
  // The second signal waits until the first is being handled; two equal signals pending at once
  // would be merged into one.
  ASSERT_TRUE(stuck->wait_line("stopping"));
  ::kill(stuck->pid(), SIGINT);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(stuck->wait_exit(), 130);
}

}  // namespace
}  // namespace velmora::test
