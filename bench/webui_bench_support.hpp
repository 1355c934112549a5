#pragma once
// Shared pieces of the web-UI benchmarks: a sandbox with its own folders, a
// plain civetweb serving a folder (the baseline), and HTTP clients over
// loopback. Header-only: every .cpp in bench/ is a benchmark program.
#include <civetweb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::bench {

// civetweb on 127.0.0.1 with nothing but its own file serving.
class civet_folder_server {
 public:
  civet_folder_server(std::string const& document_root, int threads) {
    std::string const n = std::to_string(threads);
    char const* options[] = {"document_root",
                             document_root.c_str(),
                             "listening_ports",
                             "127.0.0.1:0",
                             "num_threads",
                             n.c_str(),
                             "enable_keep_alive",
                             "no",
                             "request_timeout_ms",
                             "10000",
                             nullptr};
    // Room for callback members a newer civetweb build may have.
    struct {
      mg_callbacks cb;
      std::array<std::byte, 256> reserve;
    } callbacks{};
    ctx_ = ::mg_start(&callbacks.cb, nullptr, options);
    if (!ctx_) throw std::runtime_error("civetweb did not start");
    mg_server_port ports[1]{};
    if (::mg_get_server_ports(ctx_, 1, ports) < 1) throw std::runtime_error("no civetweb port");
    port_ = static_cast<std::uint16_t>(ports[0].port);
  }
  ~civet_folder_server() { ::mg_stop(ctx_); }
  civet_folder_server(civet_folder_server const&) = delete;
  civet_folder_server& operator=(civet_folder_server const&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  mg_context* ctx_ = nullptr;
  std::uint16_t port_ = 0;
};

// One request, a new connection each time (both servers close after every
// reply); the Content-Length of a 200 reply, or -1.
inline long fetch_length(std::uint16_t port, std::string const& request) {
  auto const reply = velmora::test::raw_http_exchange(port, request);
  if (reply.status() != 200) return -1;
  auto const len = reply.header("Content-Length");
  if (!len || reply.body().size() != std::stoul(*len)) return -1;
  return static_cast<long>(reply.body().size());
}

// Loads every target with `connections` parallel clients, as a browser
// loads a page; the number of replies that were not a complete 200.
inline int load_all(std::uint16_t port, std::vector<std::string> const& targets, int connections) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      for (std::size_t i = next++; i < targets.size(); i = next++) {
        if (fetch_length(port, "GET " + targets[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") < 0)
          ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  return failed.load();
}

}  // namespace velmora::bench
