/*
 * Finds a free loopback port and builds the variables that keep a started program inside a test's
 * sandbox. program_env_in asks free_port for a new port on each call and overwrites entries of the
 * same name that the caller passed.
 */
#include "tests/support/program_env.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {

std::uint16_t free_port() {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t port = 0;
  // Port 0 in the address makes the system choose one, which getsockname reads back; if a step
  // fails the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::map<std::string, std::string> program_env_in(temp_dir const& sandbox,
                                                  std::map<std::string, std::string> env) {
  env["VELMORA_DATA_DIR"] = sandbox.sub("appdata", true);
  env["VELMORA_DOWNLOADS_DIR"] = sandbox.sub("downloads", true);
  env["VELMORA_TEMP_DIR"] = sandbox.sub("tmp", true);
  env["VELMORA_LOG_FILE"] = sandbox.sub("vlweb.log");
  env["VELMORA_PORT"] = std::to_string(free_port());
  env["VELMORA_HOSTED_WEBUI_URL"] = "";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

}  // namespace velmora::test
