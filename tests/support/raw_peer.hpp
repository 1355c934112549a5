#pragma once
// A scripted BitTorrent peer on a plain socket, for crafted handshakes and
// messages: it connects from a loopback address of its own to an engine,
// writes exactly the bytes a test gives (split where the test splits them)
// and reads the engine's messages back. Every read is bounded by a time-out.
// One thread at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/socket.hpp>

namespace velmora::test {

class raw_peer {
 public:
  struct message {
    int id = -1;  // -1: keep-alive
    std::string payload;
  };

  // Connects from local_ip (port chosen by the system) to `to`; throws
  // std::system_error when it cannot.
  raw_peer(std::string const& local_ip, lt::tcp::endpoint const& to);
  ~raw_peer();
  raw_peer(raw_peer const&) = delete;
  raw_peer& operator=(raw_peer const&) = delete;

  // Writes the handshake for info_hash, announcing the extension protocol.
  void send_handshake(lt::sha1_hash const& info_hash);
  // Reads the other side's 68-byte handshake; false when it closes first.
  bool read_handshake(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes an extended message (20) with the extended id and body.
  void send_extended(std::uint8_t extended_id, std::string_view body);
  void send_message(std::uint8_t id, std::string_view payload = {});
  // Writes bytes as they are (a part of a message, or several).
  void send_raw(std::string_view bytes);

  // The next message; none at the end of the stream or after the time-out.
  std::optional<message> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until a message satisfies pred (and returns it), keeping the
  // other side's extension handshake when it passes by.
  std::optional<message> read_until(std::function<bool(message const&)> const& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether bytes (or the end of the stream) arrive within the time-out;
  // nothing is read.
  bool readable(std::chrono::milliseconds timeout);
  // Reads and drops messages until the other side closes; false on time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool closed() const { return closed_; }

  // The "m" id the other side's extension handshake gives name; 0 unknown.
  int their_id(std::string const& name) const;
  std::map<std::string, int> their_ids() const;
  bool has_their_handshake() const { return !their_handshake_.empty(); }

  // The message formats.
  static std::string u32(std::uint32_t v);
  static std::uint32_t read_u32(std::string_view bytes, std::size_t at);
  static std::string extended(std::uint8_t extended_id, std::string_view body);

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point until);
  void note(message const& m);

  int fd_ = -1;
  bool closed_ = false;
  std::string their_handshake_;  // bencoded
};

}  // namespace velmora::test
