#pragma once
// Who is on the other end of an accepted loopback connection: the helper
// port is open to every local process, so the session accepts only a
// connection whose peer socket the helper (or a process it started) holds.
// Reads /proc; any thread.
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace velmora::wallet {

// The inode of the IPv4 socket bound to `local` and connected to `remote`,
// as /proc/net/tcp lists it (the caller's network namespace).
std::optional<std::uint64_t> tcp_socket_inode(boost::asio::ip::tcp::endpoint const& local,
                                              boost::asio::ip::tcp::endpoint const& remote);

// Whether `root` or one of its descendants has the socket `inode` among its
// open descriptors.
bool process_tree_holds_socket(pid_t root, std::uint64_t inode);

// For a connection we accepted (our end `ours`, the peer's end `theirs`):
// whether its peer socket belongs to `root`'s process tree.
bool peer_belongs_to(pid_t root, boost::asio::ip::tcp::endpoint const& ours,
                     boost::asio::ip::tcp::endpoint const& theirs);

}  // namespace velmora::wallet
