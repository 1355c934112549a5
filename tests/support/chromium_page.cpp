/*
 * Launches a headless browser on a given URL as a child process, and serves the page it loads
 * while collecting what that page reports back. The browser lives as long as its chromium_page
 * object: the constructor spawns it and the destructor ends it and its process group. On the
 * server side, page_reports answers one path with the HTML and stores the query string of each
 * "/report" request, which report_value then picks apart by key.
 */
#include "tests/support/chromium_page.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "libtorrent-webui/src/server/http_request.hpp"

extern char** environ;

namespace velmora::test {

bool chromium_page::available() { return ::access(program, X_OK) == 0; }

chromium_page::chromium_page(std::string const& url, std::filesystem::path const& profile,
                             std::filesystem::path const& log) {
  std::filesystem::create_directories(profile);
  std::vector<std::string> argv = {program,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   "--disable-quic",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--user-data-dir=" + profile.string(),
                                   url};
  // The pointers refer into argv's strings, so argv must stay unchanged until the spawn; the list
  // has to end in a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added: stdout already points at the log here, so stderr joins it
  // there.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group numbered like its pid, which is what lets the
  // destructor signal -pid_ without hitting the test process.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &files, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
}

chromium_page::~chromium_page() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With WNOHANG, waitpid returns 0 while the browser still runs and its pid once it is reaped.
  while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);  // what the browser's helpers left behind
}

page_reports::page_reports(std::string path, std::string html)
    : path_(std::move(path)), html_(std::move(html)) {}

bool page_reports::handle_http(velmora::http_request& req) {
  if (req.raw_path() == path_) {
    req.write_fmt("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                  html_.size(), html_);
    return true;
  }
  if (req.raw_path() != "/report") return false;
  {
    // Guards reports_ against readers calling reports() or last() while a request is being
    // handled.
    std::lock_guard lock(mutex_);
    reports_.emplace_back(req.query().value_or(""));
  }
  req.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  return true;
}

std::vector<std::string> page_reports::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::string page_reports::last() const {
  std::lock_guard lock(mutex_);
  return reports_.empty() ? std::string("no reports") : reports_.back();
}

double report_value(std::string const& report, std::string const& key) {
  std::string const needle = key + "=";
  // A match counts only at the start or after '&': in "t=1.5&bytes=20", key "s" matches inside
  // "bytes=" and is skipped, giving -1, while "bytes" gives 20.
  for (std::size_t at = report.find(needle); at != std::string::npos;
       at = report.find(needle, at + 1))
    if (at == 0 || report[at - 1] == '&') return std::atof(report.c_str() + at + needle.size());
  return -1;
}

}  // namespace velmora::test
