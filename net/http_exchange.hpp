#pragma once
// The state machine behind async_fetch: resolve, connect, TLS handshake,
// write, read head, follow redirects, read body. Internal to net/.
#include <boost/asio/io_context.hpp>
#include <memory>

#include "net/http_client.hpp"

namespace velmora::net::detail {

void start_exchange(boost::asio::io_context& io, request req, fetch_options opts,
                    fetch_handler done, std::shared_ptr<cancel_signal> signal);

}  // namespace velmora::net::detail
