#include "app/platform/fs_picker.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/platform/platformapi.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora {
namespace {

constexpr std::size_t max_answer = 64 * 1024;
constexpr auto poll_slice = std::chrono::milliseconds(100);
constexpr auto term_grace = std::chrono::milliseconds(1000);

struct fd_holder {
  int fd = -1;
  fd_holder() = default;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(fd_holder const&) = delete;
  fd_holder& operator=(fd_holder const&) = delete;
  ~fd_holder() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string find_in_path(std::string const& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  char const* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto const colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string const candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool iends_with(std::string const& s, std::string const& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(s[s.size() - suffix.size() + i]) != lower(suffix[i])) return false;
  }
  return true;
}

bool has_listed_extension(std::string const& name, fs_picker_descriptor const& desc) {
  if (desc.file_types.empty()) return true;
  for (auto const& [label, ext] : desc.file_types)
    if (iends_with(name, "." + ext)) return true;
  return false;
}

std::vector<std::string> dialog_argv(std::string const& program, fs_picker_descriptor const& desc) {
  bool const kdialog = fs::path(program).filename().native().find("kdialog") != std::string::npos;
  std::vector<std::string> argv{program};
  if (kdialog) {
    std::string filter;
    for (auto const& [label, ext] : desc.file_types) filter += (filter.empty() ? "" : " ") + ("*." + ext);
    if (!filter.empty()) filter += "|" + desc.file_types.front().first;
    char const* home = std::getenv("HOME");
    std::string const start = home ? home : "/";
    if (desc.type == 1) {
      argv.insert(argv.end(), {"--getexistingdirectory", start});
    } else {
      argv.insert(argv.end(), {desc.type == 2 ? "--getsavefilename" : "--getopenfilename", start});
      if (!filter.empty()) argv.push_back(filter);
    }
    return argv;
  }
  argv.emplace_back("--file-selection");
  if (desc.type == 1) {
    argv.insert(argv.end(), {"--directory", "--title=Choose a folder"});
  } else if (desc.type == 2) {
    argv.insert(argv.end(), {"--save", "--confirm-overwrite", "--title=Save as"});
  } else {
    argv.emplace_back("--title=Choose a file");
  }
  if (!desc.file_types.empty()) {
    std::string filter = "--file-filter=" + desc.file_types.front().first + " |";
    for (auto const& [label, ext] : desc.file_types) filter += " *." + ext;
    argv.push_back(filter);
  }
  return argv;
}

// What the dialog answered, checked against what was asked for.
std::string checked_answer(std::string answer, fs_picker_descriptor const& desc) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer.empty() || answer.find('\n') != std::string::npos || answer.front() != '/') return {};
  std::error_code ec;
  auto const st = fs::status(answer, ec);
  switch (desc.type) {
    case 1:
      return fs::is_directory(st) ? answer : std::string();
    case 2:
      if (fs::is_directory(st)) return {};
      if (!has_listed_extension(answer, desc)) answer += "." + desc.file_types.front().second;
      return answer;
    default:
      return fs::is_regular_file(st) && has_listed_extension(answer, desc) ? answer : std::string();
  }
}

// Ends the child: SIGTERM, then SIGKILL when it lingers. Reaps it.
void end_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto const deadline = std::chrono::steady_clock::now() + term_grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

desktop_picker::desktop_picker() : desktop_picker(options{}) {}
desktop_picker::desktop_picker(options opts) : opts_(std::move(opts)) {}

desktop_picker::~desktop_picker() {
  close_all();
  // The callers of pick() must have returned before the picker goes away.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return open_.empty(); });
}

std::size_t desktop_picker::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void desktop_picker::close_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The waiting callers notice closed_ within one poll slice and end their
  // own child; signalling here as well makes the dialog vanish at once.
  for (pid_t pid : open_) ::kill(pid, SIGTERM);
}

std::string desktop_picker::pick(fs_picker_descriptor const& desc) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
  }
  if (opts_.need_display && !has_display()) return {};
  std::string program;
  if (!opts_.program.empty()) {
    program = find_in_path(opts_.program);
  } else {
    program = find_in_path("zenity");
    if (program.empty()) program = find_in_path("kdialog");
  }
  if (program.empty()) return {};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  fd_holder read_end(fds[0]);
  fd_holder write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return {};
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  auto const argv_text = dialog_argv(program, desc);
  std::vector<char*> argv;
  for (auto const& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    // Registered under the lock so that close_all() cannot miss it.
    std::lock_guard lock(mutex_);
    if (closed_) {
      ::posix_spawn_file_actions_destroy(&actions);
      return {};
    }
    int const rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {};
    open_.insert(pid);
  }
  write_end.reset();

  std::string answer;
  bool exited = false;
  bool eof = false;
  int status = 0;
  bool gave_up = false;
  auto const deadline = std::chrono::steady_clock::now() + opts_.limit;
  std::chrono::steady_clock::time_point exited_at;
  while (!(exited && eof)) {
    // A program that left something holding its output open: take what came.
    if (exited && std::chrono::steady_clock::now() - exited_at > term_grace) break;
    {
      std::lock_guard lock(mutex_);
      if (closed_) gave_up = true;
    }
    if (gave_up || std::chrono::steady_clock::now() >= deadline || answer.size() > max_answer) {
      gave_up = true;
      break;
    }
    if (!eof) {
      pollfd p{read_end.fd, POLLIN, 0};
      int const n = ::poll(&p, 1, static_cast<int>(poll_slice.count()));
      if (n > 0) {
        char buf[4096];
        ssize_t const got = ::read(read_end.fd, buf, sizeof buf);
        if (got > 0)
          answer.append(buf, static_cast<std::size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
          eof = true;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exited_at = std::chrono::steady_clock::now();
    }
  }
  if (!exited) end_child(pid);
  {
    std::lock_guard lock(mutex_);
    open_.erase(pid);
  }
  changed_.notify_all();
  if (gave_up || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return checked_answer(std::move(answer), desc);
}

desktop_picker& program_picker() {
  static desktop_picker picker;
  return picker;
}

void close_file_pickers() { program_picker().close_all(); }

}  // namespace velmora
