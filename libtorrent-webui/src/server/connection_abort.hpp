#pragma once
// Aborting one server connection. civetweb does not hand out a connection's
// socket, so the socket is found among the process's descriptors by its
// addresses and shut down. It is never closed here: civetweb owns the
// descriptor and closes it when the request ends.
#include <cstdint>
#include <mutex>
#include <string>

namespace velmora {

// Shuts down the TCP socket of this process whose local port is local_port
// and whose peer is peer_address:peer_port. Returns false when none matches.
bool shutdown_socket_by_addresses(std::string const& peer_address, std::uint16_t peer_port,
                                  std::uint16_t local_port);

// A handle that may abort one request's connection from any thread while the
// request runs. Once the request has ended (release) it does nothing, so a
// late abort cannot hit a descriptor that was reused for another socket.
class connection_abort_handle {
 public:
  connection_abort_handle(std::string peer_address, std::uint16_t peer_port,
                          std::uint16_t local_port);

  // Shuts the connection down. True when the socket was found (now or by an
  // earlier call); false after release or when the socket is gone.
  bool abort();
  bool aborted() const;

  // Called by the server when the request ends.
  void release();

 private:
  mutable std::mutex mutex_;  // guards live_, aborted_ and the shutdown itself
  bool live_ = true;
  bool aborted_ = false;
  std::string const peer_address_;
  std::uint16_t const peer_port_;
  std::uint16_t const local_port_;
};

}  // namespace velmora
