// The relayed request channel: once the relay has accepted the attach, it
// sends the requests of remote users over the same connection, one at a
// time; each is answered and the next one read. Network thread only.
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "libtorrent-webui/src/remote/relayed_route.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"
#include "libtorrent-webui/src/remote/remote_link.hpp"
#include "net/http_error.hpp"

namespace velmora {

namespace http = boost::beast::http;

namespace {

using request_parser = http::request_parser<http::vector_body<std::uint8_t>>;

// The answer to one relayed request: the three common headers and the
// request's "x-orvik-rid" echoed; the route sets status and body.
std::shared_ptr<remote_connection::relayed_answer> make_answer(
    remote_connection::relayed_request const& req) {
  auto a = std::make_shared<remote_connection::relayed_answer>(http::status::ok, req.version());
  a->set(http::field::content_type, "text/html");
  a->set(http::field::connection, "keep-alive");
  a->set(http::field::cache_control, "no-cache");
  if (auto it = req.find("x-orvik-rid"); it != req.end()) a->insert("x-orvik-rid", it->value());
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
        if (bec) {
          auto const ec = velmora::net::to_std_error(bec);
          self->log_->error("Error reading request from orvik: {} ({})", ec.message(), ec.value());
          boost::system::error_code ignored;
          l->socket.close(ignored);
          return;
        }
        self->handle_request(l, parser->get());
      });
}

void remote_connection::handle_request(std::shared_ptr<link> const& l, relayed_request const& req) {
  auto a = make_answer(req);
  bool answered = true;
  try {
    using velmora::remote::relayed_route;
    auto routed =
        velmora::remote::route_relayed(std::string_view(req.target().data(), req.target().size()));
    switch (routed.route) {
      case relayed_route::keepalive: break;
      case relayed_route::srp_missing: a->result(http::status::bad_request); break;
      case relayed_route::srp_begin: on_srp_request_stage1(*a); break;
      case relayed_route::srp_public: on_srp_request_stage2(routed.value, req, *a); break;
      case relayed_route::srp_verify: on_srp_request_stage3(routed.value, req, *a); break;
      case relayed_route::session:
        answered = on_session_request(l, routed.path, std::move(routed.query), req, a);
        break;
      case relayed_route::not_found: a->result(http::status::not_found); break;
    }
  } catch (std::exception const& e) {
    // Nothing of the request or of a secret is in the message.
    log_->error("Relayed request failed: {}", e.what());
    a = make_answer(req);
    a->result(http::status::internal_server_error);
    answered = true;
  }
  if (answered) write_answer(l, a);
}

void remote_connection::write_answer(std::shared_ptr<link> const& l,
                                     std::shared_ptr<relayed_answer> const& a) {
  a->content_length(a->body().size());
  http::async_write(
      l->socket, *a,
      [self = shared_from_this(), l, a](boost::system::error_code const& bec, std::size_t) {
        if (self->stale(*l)) return;
        if (bec) {
          auto const ec = velmora::net::to_std_error(bec);
          self->log_->error("Error sending response to orvik: {} ({})", ec.message(), ec.value());
          boost::system::error_code ignored;
          l->socket.close(ignored);
          return;
        }
        self->read_request(l);
      });
}

}  // namespace velmora
