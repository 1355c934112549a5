/*
 * Puts a loopback HTTP or HTTPS server behind a small interface, so that tests can script what
 * each path answers and look at the requests that came in. The constructor picks the scheme, and
 * for TLS it makes the CA first because the server needs a certificate issued by it. The methods
 * that set up a path register one reply with the server; the counting and waiting ones only read
 * from it.
 */
#include "tests/support/torrent_origin.hpp"

#include <optional>

#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_ca.hpp"

namespace velmora::test {

struct torrent_origin::impl {
  // Engaged only for TLS. Members are destroyed in reverse order, so the server goes before the
  // CA.
  std::optional<test_ca> ca;
  std::optional<loopback_http_server> server;
  std::string ca_pem;
};

torrent_origin::torrent_origin(bool tls) : impl_(std::make_unique<impl>()) {
  if (tls) {
    impl_->ca.emplace();
    impl_->ca_pem = impl_->ca->cert_pem();
    impl_->server.emplace(impl_->ca->issue_localhost());
  } else {
    impl_->server.emplace();
  }
  impl_->server->set_stall_limit(std::chrono::seconds(5));
}

torrent_origin::~torrent_origin() { impl_->server->stop(); }

std::string torrent_origin::url(std::string const& path) const { return impl_->server->url(path); }
// Empty for a plain HTTP origin, where no CA is made.
std::string const& torrent_origin::ca_pem() const { return impl_->ca_pem; }

void torrent_origin::serve(std::string const& path, std::vector<char> const& body,
                           std::string const& content_type) {
  impl_->server->on(path,
                    http_reply::text(200, std::string(body.begin(), body.end()), content_type));
}

void torrent_origin::serve_text(std::string const& path, unsigned status, std::string const& body) {
  impl_->server->on(path, http_reply::text(status, body, "text/html"));
}

void torrent_origin::redirect(std::string const& path, std::string const& location) {
  impl_->server->on(path, http_reply::redirect(302, location));
}

void torrent_origin::serve_huge(std::string const& path, std::uint64_t size) {
  impl_->server->on(path, http_reply::huge(size));
}

void torrent_origin::stall(std::string const& path) {
  impl_->server->on(path, http_reply::stalled());
}

std::size_t torrent_origin::request_count() const { return impl_->server->request_count(); }

std::string torrent_origin::request(std::size_t i) const {
  auto const all = impl_->server->requests();
  // An index past the last request gives an empty string instead of an error.
  return i < all.size() ? all[i].raw : std::string();
}

bool torrent_origin::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->server->wait_for_requests(n, timeout);
}

}  // namespace velmora::test
