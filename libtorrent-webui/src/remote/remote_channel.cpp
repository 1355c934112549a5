// The relayed request channel: once the relay has accepted the attach, it
// sends the requests of remote users over the same connection, one at a
// time; each is answered and the next one read. Network thread only.
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "libtorrent-webui/src/remote/relayed_route.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"
#include "libtorrent-webui/src/remote/remote_link.hpp"
#include "net/http_error.hpp"

namespace velmora {

namespace http = boost::beast::http;

namespace {

using request_parser = http::request_parser<http::vector_body<std::uint8_t>>;
using answer = http::response<http::string_body>;

// The answer to one relayed request: the three common headers, the request's
// "x-orvik-rid" echoed, then the route's status and body.
std::shared_ptr<answer> make_answer(http::request<http::vector_body<std::uint8_t>> const& req) {
  auto a = std::make_shared<answer>(http::status::ok, req.version());
  a->set(http::field::content_type, "text/html");
  a->set(http::field::connection, "keep-alive");
  a->set(http::field::cache_control, "no-cache");
  if (auto it = req.find("x-orvik-rid"); it != req.end()) a->insert("x-orvik-rid", it->value());

  using velmora::remote::relayed_route;
  auto const routed = velmora::remote::route_relayed(
      std::string_view(req.target().data(), req.target().size()));
  switch (routed.route) {
    case relayed_route::keepalive:
      break;
    case relayed_route::srp_missing:
      a->result(http::status::bad_request);
      break;
    case relayed_route::srp_begin:
    case relayed_route::srp_public:
    case relayed_route::srp_verify:
    case relayed_route::session:
      // Remote login and relayed sessions are not served yet.
    case relayed_route::not_found:
      a->result(http::status::not_found);
      break;
  }
  a->content_length(a->body().size());
  return a;
}

}  // namespace

void remote_connection::read_request(std::shared_ptr<link> const& l) {
  auto parser = std::make_shared<request_parser>();
  parser->header_limit(velmora::remote::request_header_limit);
  parser->body_limit(velmora::remote::request_body_limit);
  http::async_read(
      l->socket, l->buffer, *parser,
      [self = shared_from_this(), l, parser](boost::system::error_code const& bec, std::size_t) {
        if (self->stale(*l)) return;
        boost::system::error_code ignored;
        if (bec) {
          auto const ec = velmora::net::to_std_error(bec);
          self->log_->error("Error reading request from orvik: {} ({})", ec.message(), ec.value());
          l->socket.close(ignored);
          return;
        }
        std::shared_ptr<answer> a;
        try {
          a = make_answer(parser->get());
        } catch (std::exception const& e) {
          self->log_->error("Relayed request failed: {}", e.what());
          l->socket.close(ignored);
          return;
        }
        http::async_write(l->socket, *a,
                          [self, l, a](boost::system::error_code const& bec, std::size_t) {
                            if (self->stale(*l)) return;
                            if (bec) {
                              auto const ec = velmora::net::to_std_error(bec);
                              self->log_->error("Error sending response to orvik: {} ({})",
                                                ec.message(), ec.value());
                              boost::system::error_code ignored;
                              l->socket.close(ignored);
                              return;
                            }
                            self->read_request(l);
                          });
      });
}

}  // namespace velmora
