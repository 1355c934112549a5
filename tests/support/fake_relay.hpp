#pragma once
// A fake remote-access relay for tests of the relay client, on a thread of
// its own (Beast over Asio).
//
// Relay listeners share one port on each of the given loopback addresses
// (127.0.0.2 to .4 need no setup); a registration listener has a port of its
// own on 127.0.0.1. Every attach and registration request is recorded byte
// for byte with the address it reached, and answered by a script: a status
// with headers and body, a close without an answer, or silence. After a 200
// to an attach the fake is the client of that connection (the channel): it
// sends relayed requests over it and reads the answers.
//
//   fake_relay relay({"127.0.0.2", "127.0.0.3"});
//   relay.on_attach(fake_relay::sequence({relay_reply::status(500), relay_reply::ok("c=1")}));
//   ... the client attaches to relay.port() ...
//   relay.wait_for_channel(1);
//   auto answer = relay.exchange("GET /gui/keepalive HTTP/1.1\r\n\r\n");
//
// Thread safety: every member may be called from any thread; handlers run on
// the fake's thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

using header_pairs = std::vector<std::pair<std::string, std::string>>;

struct relay_reply {
  enum class kind { answer, close, silence };
  kind what = kind::answer;
  unsigned status = 200;
  header_pairs headers;  // in this order; Content-Length follows unless given
  std::string body;
  std::optional<std::string> raw;  // sent byte for byte instead
  std::string then;  // sent in the same write right after the reply (a 200's first relayed request)
  // Sent in this many writes with `gap` between them (a slow but moving relay).
  std::size_t pieces = 1;
  std::chrono::milliseconds gap{0};

  static relay_reply ok(std::string set_cookie = {});
  static relay_reply redirect(std::string location);
  static relay_reply with_status(unsigned status, std::string body = {});
  static relay_reply closed();  // reads the request, closes without a byte
  static relay_reply silent();  // reads the request, never answers
};

// A request the fake received, and the address it reached.
struct relay_request {
  std::string raw;  // every byte: request line, headers, empty line, body
  std::string method;
  std::string target;
  std::string version;
  header_pairs headers;  // as received, in order
  std::string body;
  std::string local_address;
  std::uint64_t connection = 0;  // 1 for the first request the fake read, then 2, ...
  // The first header named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// One answer read from the channel: the head as received and the body.
struct channel_answer {
  std::string head;  // status line and headers up to the empty line
  unsigned status = 0;
  header_pairs headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class fake_relay {
 public:
  using handler = std::function<relay_reply(relay_request const&)>;

  // Ports 0: chosen by the system.
  explicit fake_relay(std::vector<std::string> relay_addresses = {"127.0.0.1"},
                      std::uint16_t relay_port = 0, std::uint16_t register_port = 0);
  ~fake_relay();
  fake_relay(fake_relay const&) = delete;
  fake_relay& operator=(fake_relay const&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t register_port() const { return register_port_; }

  // Scripts; the defaults answer 200 with no body.
  void on_attach(handler h);
  void on_register(handler h);
  // The replies in order; the last one repeats.
  static handler sequence(std::vector<relay_reply> replies);

  std::vector<relay_request> attaches() const;
  std::vector<relay_request> registrations() const;
  bool wait_for_attaches(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_registrations(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Channels opened so far (200s written), and whether the latest one has
  // been closed by the client.
  std::size_t channels() const;
  bool wait_for_channel(std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Reads the latest channel until the client closes it (no exchange may
  // run meanwhile).
  bool wait_for_channel_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Writes `request` (when not empty) over the latest channel and reads one
  // answer (framed by Content-Length). Nothing on a closed channel, a read
  // error or time-out.
  std::optional<channel_answer> exchange(
      std::string request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Only writes; true when every byte went out.
  bool send(std::string bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Makes a connection to 127.0.0.1:port the latest channel, as if a client
  // had attached over it (a baseline server for comparisons).
  bool connect_channel(std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // `n` round trips of `request` over the latest channel, one after another
  // on the fake's thread; the time of each, or fewer on an error.
  std::vector<std::chrono::nanoseconds> round_trips(std::string request, std::size_t n);

  // Closes every listener and connection, joins the thread. Idempotent.
  void stop();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
  std::uint16_t port_ = 0;
  std::uint16_t register_port_ = 0;
};

}  // namespace velmora::test
