#include "net/http_client.hpp"

#include <optional>

#include "net/http_exchange.hpp"

namespace velmora::net {

request_handle async_fetch(boost::asio::io_context& io, request req, fetch_options opts,
                           fetch_handler done) {
  auto signal = opts.cancel ? opts.cancel : std::make_shared<cancel_signal>();
  detail::start_exchange(io, std::move(req), std::move(opts), std::move(done), signal);
  return request_handle(std::move(signal));
}

response fetch(request req, fetch_options opts, std::error_code& ec) {
  boost::asio::io_context io{1};
  std::optional<response> result;
  ec = errc::internal_error;  // stays when the exchange never completes
  async_fetch(io, std::move(req), std::move(opts), [&](std::error_code e, response r) {
    ec = e;
    result = std::move(r);
  });
  // Every phase of the exchange runs under a time-out, so this returns.
  for (;;) {
    try {
      io.run();
      break;
    } catch (...) {
      // Handlers catch their own exceptions; keep running should one escape.
    }
  }
  return result ? std::move(*result) : response{};
}

}  // namespace velmora::net
