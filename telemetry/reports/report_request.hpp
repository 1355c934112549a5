#pragma once
// The one outbound request of a report or of the update check, on the
// shared HTTP client: "Host" (":port" only off the scheme's default),
// "User-Agent", "Accept-Encoding: gzip", "Content-Length" (also 0), then
// "Connection: close"; a gzip reply decoded; 2 MiB of decoded body at most;
// up to 5 redirects, repeated with the same method and body; the whole
// exchange under one time-out. Callable from any thread; the handler runs
// on the io_context's thread, never inside the call.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velmora {

struct report_fetch_settings {
  std::chrono::milliseconds timeout{5000};
  std::shared_ptr<net::resolver> resolver;  // null: a private one
  // Only 127.0.0.0/8 and ::1 literals are reached and no name is looked up;
  // any other host fails with net::errc::address_refused, nothing sent.
  bool loopback_only = false;
  // Cancels the request from any thread; null: a fresh one.
  std::shared_ptr<net::cancel_signal> cancel;
};

net::request make_report_request(std::string_view method, net::url where, std::string body,
                                 std::string const& user_agent);

// A 127.0.0.0/8 or ::1 literal.
bool is_loopback_host(std::string_view host);
// An address in 127.0.0.0/8, or ::1 (for net::fetch_options::allow_address).
bool is_loopback_address(boost::asio::ip::address const& a);

// Starts the request; a URL that does not parse, or a host loopback mode
// refuses, completes with its error (posted to `io`).
net::request_handle start_report_fetch(boost::asio::io_context& io, std::string_view method,
                                       std::string const& url, std::string body,
                                       std::string const& user_agent,
                                       report_fetch_settings const& settings,
                                       net::fetch_handler done);

}  // namespace velmora
