/*
 * Builds a report's request and starts its fetch with fixed limits. The URL and, in loopback mode,
 * its host are checked before the fetch begins; a refusal reaches the same handler as a reply
 * would, but through a post to the io_context and with an empty handle returned.
 */
#include "telemetry/reports/report_request.hpp"

#include <boost/asio/post.hpp>

namespace velmora {
namespace {

void fail_later(boost::asio::io_context& io, std::error_code ec, net::fetch_handler done) {
  boost::asio::post(io, [ec, done = std::move(done)] { done(ec, net::response{}); });
}

}  // namespace

net::request make_report_request(std::string_view method, net::url where, std::string body,
                                 std::string const& user_agent) {
  net::request r;
  r.method = std::string(method);
  // The headers read `where` and `body`, so they must be filled before both are moved below.
  r.headers = {{"Host", where.authority()},
               {"User-Agent", user_agent},
               {"Accept-Encoding", "gzip"},
               {"Content-Length", std::to_string(body.size())},
               {"Connection", "close"}};
  r.where = std::move(where);
  r.body = std::move(body);
  return r;
}

bool is_loopback_address(boost::asio::ip::address const& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6().is_loopback();
}

bool is_loopback_host(std::string_view host) {
  boost::system::error_code ec;
  // make_address parses literals and looks nothing up, so "localhost" is refused as well.
  auto const a = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && is_loopback_address(a);
}

net::request_handle start_report_fetch(boost::asio::io_context& io, std::string_view method,
                                       std::string const& url, std::string body,
                                       std::string const& user_agent,
                                       report_fetch_settings const& settings,
                                       net::fetch_handler done) {
  std::error_code ec;
  auto where = net::parse_url(url, ec);
  if (!where) {
    // The fallback makes sure the handler gets an error even if parsing set no code.
    fail_later(io, ec ? ec : make_error_code(net::errc::bad_url), std::move(done));
    return {};
  }
  net::fetch_options o;
  // All three limits are equal, so connecting or one slow read may use up the whole time but not
  // extend it.
  o.connect_timeout = o.io_timeout = o.total_timeout = settings.timeout;
  o.follow_redirects = true;
  o.max_redirects = 5;
  o.on_redirect = net::redirect_method::keep;
  o.max_body_size = 2 * 1024 * 1024;
  o.decode_gzip = true;
  o.name_resolver = settings.resolver;
  o.cancel = settings.cancel;
  if (settings.loopback_only) {
    // This tests the first host before anything starts; the address filter below covers later
    // connections.
    if (!is_loopback_host(where->host)) {
      fail_later(io, make_error_code(net::errc::address_refused), std::move(done));
      return {};
    }
    // Redirects too: every address connected to must be a loopback one.
    o.allow_address = is_loopback_address;
  }
  return net::async_fetch(
      io, make_report_request(method, std::move(*where), std::move(body), user_agent), std::move(o),
      std::move(done));
}

}  // namespace velmora
