// Ending requests from outside: aborting one connection, and stopping the
// server while every worker is busy.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "libtorrent-webui/src/server/connection_abort.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class abort_stop_test : public server_test {};

// The scheduler state of one of this process's threads: 'R' running, 'S'
// asleep in the kernel, ...; '?' when it cannot be read.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto const name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

TEST_F(abort_stop_test, aborting_a_blocked_writer_releases_its_worker) {
  std::mutex mutex;
  std::shared_ptr<connection_abort_handle> handle;  // guarded by mutex
  std::atomic<bool> writing{false}, returned{false}, write_failed{false};
  std::atomic<pid_t> worker{0};
  add([&](velmora::http_request& req) {
    {
      std::lock_guard lock(mutex);
      handle = req.abort_handle();
    }
    worker = ::gettid();
    req.write("HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n");
    std::string const chunk(1 << 20, 'x');
    writing = true;
    // 256 MiB to a client that reads nothing: the worker blocks in a write.
    for (int i = 0; i < 256; ++i) {
      if (!req.write(chunk)) {
        write_failed = true;
        break;
      }
    }
    returned = true;
    return true;
  });
  start();

  raw_connection client(port(), 4096);
  ASSERT_TRUE(client.send_all("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Past `writing` the worker only writes: asleep there, it waits for room
  // in socket buffers that the client never drains.
  ASSERT_TRUE(wait_until([&] { return writing && thread_state(worker) == 'S'; }))
      << "the worker never blocked in its write";
  ASSERT_FALSE(returned);

  std::shared_ptr<connection_abort_handle> h;
  {
    std::lock_guard lock(mutex);
    h = handle;
  }
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->abort());
  EXPECT_TRUE(wait_until([&] { return returned.load(); })) << "the aborted write never returned";
  EXPECT_TRUE(write_failed);

  server_.stop();

  // Once a request has ended its handle does nothing, whatever socket the
  // descriptor number now belongs to.
  auto const late = std::make_shared<connection_abort_handle>("127.0.0.1", 1, 1);
  late->release();
  EXPECT_FALSE(late->abort());
}

TEST_F(abort_stop_test, abort_finds_only_its_own_connection) {
  std::atomic<int> served{0};
  add([&](velmora::http_request& req) {
    if (req.raw_path() == "/abort") {
      EXPECT_TRUE(req.abort());
      EXPECT_TRUE(req.abort());  // a second abort is harmless
      return true;
    }
    ++served;
    req.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return true;
  });
  start();
  // A second client connection of this same process stays untouched.
  raw_connection other(port());
  ASSERT_TRUE(other.connected());
  auto const aborted = send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(aborted.closed);
  EXPECT_EQ(aborted.raw, "");
  ASSERT_TRUE(other.send_all("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(other.read_all(5s).body(), "ok");
  EXPECT_FALSE(shutdown_socket_by_addresses("127.0.0.1", 1, 1));
  server_.stop();
}

TEST_F(abort_stop_test, stop_returns_with_every_worker_busy) {
  constexpr int workers = 25;
  std::atomic<int> inside{0}, saw_stop{0};
  add([&](velmora::http_request& req) {
    ++inside;
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (!req.is_stopping() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (req.is_stopping()) ++saw_stop;
    return true;
  });
  start(workers);
  std::vector<std::unique_ptr<raw_connection>> clients;
  for (int i = 0; i < workers; ++i) {
    clients.push_back(std::make_unique<raw_connection>(port()));
    ASSERT_TRUE(clients.back()->send_all("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ASSERT_TRUE(wait_until([&] { return inside == workers; }));

  auto stopped = std::async(std::launch::async, [&] { server_.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(server_.is_running());
  EXPECT_EQ(saw_stop, workers);
}

}  // namespace
}  // namespace velmora::test
