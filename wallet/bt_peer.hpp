#pragma once
// The wallet session's view of one peer connection that speaks the wallet
// extension (implemented by the peer extension). Network thread only.
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include <libtorrent/error_code.hpp>

namespace velmora::wallet {

class bt_peer {
 public:
  virtual ~bt_peer() = default;
  // Sends the extended message `name` with `message` as its body.
  virtual void send_extended(std::string const& name, std::span<char const> message) = 0;
  virtual void choke() = 0;
  // Bans the peer from its torrent.
  virtual void ban() = 0;
  virtual void disconnect(lt::error_code const& error) = 0;

  // Set by the helper; read by the engine when it picks peers to unchoke.
  std::uint64_t unchoke_priority = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace velmora::wallet
