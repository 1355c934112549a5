#include "libtorrent-webui/src/details/folder_opener.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "core/base/file_url.hpp"

extern char** environ;

namespace velmora {
namespace {

// How long the background reaper waits for the opener to exit (it exits as
// soon as it has handed the folder on).
constexpr auto reap_limit = std::chrono::seconds(60);

}  // namespace

std::string torrent_folder(lt::torrent_status const& st, lt::torrent_info const& ti) {
  std::string folder = st.save_path;
  if (ti.num_files() != 1 && !st.name.empty()) {
    if (!folder.ends_with('/')) folder += '/';
    folder += st.name;
  }
  return folder;
}

std::optional<std::vector<std::string>> open_folder_command(std::string const& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  auto const absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec || !std::filesystem::is_directory(absolute, ec)) return std::nullopt;
  return std::vector<std::string>{"xdg-open", file_url(absolute.string())};
}

bool spawn_program(std::vector<std::string> const& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The opener starts with no signal blocked and every signal at its
  // default: it must not inherit what the program's threads block or ignore
  // (a file manager that ignores SIGTERM would outlive a log-out).
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int const spawned = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return false;
  // Reaped in the background so no zombie is left; bounded like every wait.
  std::thread([pid] {
    auto const deadline = std::chrono::steady_clock::now() + reap_limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }).detach();
  return true;
}

bool in_desktop_session() {
  char const* x = std::getenv("DISPLAY");
  char const* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace velmora
