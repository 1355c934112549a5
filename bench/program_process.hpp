#pragma once
// The real program as a child process of a benchmark: started in the
// current configuration's sandbox folders with the engine on loopback
// (VELMORA_BENCH_PROGRAM names another build of it to run instead),
// driven through the query API over loopback HTTP, ended with a signal.
// Also what /proc says about a process's memory. Header-only: every .cpp in
// bench/ is a benchmark program. One thread drives one program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.hpp"
#include "tests/support/core_api_client.hpp"
#include "tests/support/http_client.hpp"

#ifndef VELMORA_PROGRAM
#define VELMORA_PROGRAM "velmora"
#endif

namespace velmora::bench {

// Fields of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "RssAnon", ...);
// -1 when the process or the field is missing.
inline long proc_status_kib(pid_t pid, std::string const& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets the process's peak RSS (VmHWM) to its current RSS.
inline bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

class program_process {
 public:
  using clk = std::chrono::steady_clock;

  explicit program_process(std::uint16_t port) : port_(port) {
    auto const& cfg = velmora::current_config();
    std::vector<std::string> env = {
        "VELMORA_LOOPBACK=1",
        "VELMORA_DATA_DIR=" + cfg.data_folder,
        "VELMORA_DOWNLOADS_DIR=" + cfg.downloads_folder,
        "VELMORA_TEMP_DIR=" + cfg.temp_folder,
        "VELMORA_RESOURCES_DIR=" + cfg.resources_folder,
        "VELMORA_LOG_FILE=" + cfg.log_file,
        "VELMORA_PORT=" + std::to_string(port),
        "HOME=" + cfg.data_folder,
        // The program's single-instance lock and socket: in the sandbox.
        "XDG_RUNTIME_DIR=" + cfg.data_folder,
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Another build of the program (a baseline) may be named for a run.
    char const* other = std::getenv("VELMORA_BENCH_PROGRAM");
    std::string path = other != nullptr && *other != '\0' ? other : VELMORA_PROGRAM;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~program_process() { end(SIGKILL); }
  program_process(program_process const&) = delete;
  program_process& operator=(program_process const&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits (at most 30 s) for the query API and fetches the token.
  bool connect() {
    using namespace std::chrono_literals;
    auto const deadline = clk::now() + 30s;
    while (clk::now() < deadline) {
      auto const r = velmora::test::raw_http_exchange(
          port_, "GET /gui/token.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     velmora::test::core_api::admin() + "\r\n");
      if (r.status() == 200) {
        auto const b = r.body();
        auto const start = b.find("'>");
        auto const stop = b.find("</div>");
        if (start != std::string::npos && stop != std::string::npos) {
          token_ = b.substr(start + 2, stop - start - 2);
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  velmora::test::raw_reply get(std::string const& query,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return velmora::test::raw_http_exchange(port_,
                                            "GET /gui/?token=" + token_ + "&" + query +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                velmora::test::core_api::admin() + "\r\n",
                                            timeout);
  }

  // "action=add-file" with the ".torrent" file; true on a 200.
  bool add(std::vector<char> const& torrent_file) { return upload(torrent_file) == 200; }

  // "action=add-file" with these bytes as the ".torrent" file; the status.
  int upload(std::vector<char> const& torrent_file) {
    std::string const boundary = "----velmoraBenchBoundary";
    std::string const body = velmora::test::multipart_body(
        boundary, {{"torrent_file", "t.torrent", "application/x-bittorrent",
                    std::string(torrent_file.begin(), torrent_file.end())}});
    return velmora::test::raw_http_exchange(
               port_,
               "POST /gui/?token=" + token_ + "&action=add-file HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   velmora::test::core_api::admin() +
                   "Content-Type: multipart/form-data; boundary=" + boundary +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
               std::chrono::seconds(15))
        .status();
  }

  // Sends sig and reaps the process (bounded: after 60 s, SIGKILL).
  void end(int sig) {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    auto const deadline = clk::now() + 60s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (clk::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::string token_;
};

}  // namespace velmora::bench
