#pragma once
// A tiny raw HTTP client for tests that need exact bytes: it sends what it is
// given to 127.0.0.1 and reads until the server closes the connection or a
// time-out passes. Also: free test ports and listeners that hold ports.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

struct raw_reply {
  std::string raw;         // every byte received
  bool closed = false;     // the server ended the connection before the time-out
  bool connected = false;  // the connection was made at all

  // The status code of the first line; 0 when there is none.
  int status() const;
  std::string status_line() const;
  // The header block without the status line and without the blank line.
  std::string head() const;
  // Every header line in order, as sent.
  std::vector<std::string> header_lines() const;
  // The first header of that name (without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The bytes after the blank line.
  std::string body() const;
};

// Connects to 127.0.0.1:port, sends request exactly, and reads the reply.
raw_reply raw_http_exchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A client connection for tests that drive the socket themselves.
class raw_connection {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer before connecting.
  explicit raw_connection(std::uint16_t port, int receive_buffer = 0);
  ~raw_connection();
  raw_connection(raw_connection const&) = delete;
  raw_connection& operator=(raw_connection const&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_all(std::string_view data);
  // Reads until the peer closes or the time-out passes.
  raw_reply read_all(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The first of count consecutive ports that are free on 127.0.0.1, picked at
// random in [low, high).
std::uint16_t find_free_ports(int count, std::uint16_t low = 40000, std::uint16_t high = 60000);

// Listening sockets on 127.0.0.1 that keep ports taken while it lives.
class port_blocker {
 public:
  port_blocker(std::uint16_t first, int count);
  ~port_blocker();
  port_blocker(port_blocker const&) = delete;
  port_blocker& operator=(port_blocker const&) = delete;
  // True when every port could be taken.
  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = true;
};

}  // namespace velmora::test
