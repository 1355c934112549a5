// A loopback stand-in for every report endpoint and the update feed: prints
// the environment that points the program at it, then each request it
// receives (request line, headers, body), until SIGINT or SIGTERM.
//   report_sink
#include <signal.h>

#include <cstdio>
#include <mutex>

#include "tests/support/loopback_http_server.hpp"

using velmora::test::http_reply;
using velmora::test::recorded_request;

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start

  velmora::test::loopback_http_server server;
  std::mutex print_mutex;  // keeps each request's lines together
  server.otherwise([&](recorded_request const& r) {
    {
      std::lock_guard lock(print_mutex);
      std::printf("%s\n\n", r.raw.c_str());
      std::fflush(stdout);
    }
    if (r.path() == "/update/update.json")
      return http_reply::text(200, R"({"features":{}})", "application/json");
    return http_reply::text(200, "");
  });
  std::printf(
      "VELMORA_LOOPBACK=1 VELMORA_UPDATE_FEED_URL=%s VELMORA_CFU_URL=%s VELMORA_COLLECT_URL=%s "
      "VELMORA_BENCH_URL=%s\n\n",
      server.url("/update/update.json").c_str(), server.url("/checkupdate.php").c_str(),
      server.url("/collect").c_str(), server.origin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}
