#include "telemetry/update/url_session.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/paths/paths.hpp"
#include "telemetry/reports/report_platform.hpp"
#include "telemetry/reports/report_request.hpp"

namespace velmora {
namespace {

// A download's file: closed and removed when the last task part holding it
// goes (after the completion, or unrun when the session stops first).
struct temp_file {
  std::string path;
  int fd = -1;
  ~temp_file() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t const n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The running requests, cancelled when the session goes.
struct url_session::shared {
  std::mutex mutex;  // guards cancels and stopped
  std::vector<std::weak_ptr<net::cancel_signal>> cancels;
  bool stopped = false;

  std::shared_ptr<net::cancel_signal> add() {
    auto c = std::make_shared<net::cancel_signal>();
    std::lock_guard lock(mutex);
    std::erase_if(cancels, [](auto const& w) { return w.expired(); });
    cancels.push_back(c);
    if (stopped) c->cancel();
    return c;
  }
  void cancel_all() {
    std::lock_guard lock(mutex);
    stopped = true;
    for (auto const& w : cancels)
      if (auto c = w.lock()) c->cancel();
  }
};

url_session_options default_url_session_options() {
  url_session_options o;
  o.loopback_only = current_config().loopback;
  o.user_agent = make_user_agent();
  return o;
}

url_session::url_session(url_session_options options)
    : options_(std::move(options)), shared_(std::make_shared<shared>()) {}

url_session::~url_session() {
  shared_->cancel_all();
  thread_.stop();
}

bool url_session::prepare(std::string const& url, net::request& req, net::fetch_options& o,
                          std::error_code& ec) const {
  auto where = net::parse_url(url, ec);
  if (!where) {
    if (!ec) ec = make_error_code(net::errc::bad_url);
    return false;
  }
  o.connect_timeout = options_.connect_timeout;
  o.io_timeout = options_.io_timeout;
  o.follow_redirects = true;
  o.max_redirects = 5;
  o.on_redirect = net::redirect_method::as_browsers;
  o.tls = options_.tls;
  o.cancel = shared_->add();
  if (options_.loopback_only) {
    if (!is_loopback_host(where->host)) {
      ec = make_error_code(net::errc::address_refused);
      return false;
    }
    o.allow_address = is_loopback_address;
  }
  req = make_report_request("GET", std::move(*where), {}, options_.user_agent);
  // Packages are taken as they are stored, never re-encoded.
  std::erase_if(req.headers,
                [](net::header_field const& h) { return h.name == "Accept-Encoding"; });
  return true;
}

void url_session::data_task(std::string const& url, data_handler done) {
  net::request req;
  net::fetch_options o;
  std::error_code ec;
  if (!prepare(url, req, o, ec)) {
    boost::asio::post(thread_.context(),
                      [ec, done = std::move(done)] { done(ec, net::response{}); });
    return;
  }
  o.total_timeout = options_.data_timeout;
  o.max_body_size = options_.max_data;
  net::async_fetch(
      thread_.context(), std::move(req), std::move(o),
      [done = std::move(done)](std::error_code e, net::response const& r) { done(e, r); });
}

void url_session::download_task(std::string const& url, std::string const& folder,
                                download_handler done) {
  net::request req;
  net::fetch_options o;
  std::error_code ec;
  std::string path = join_path(folder, "download-XXXXXX");
  auto file = std::make_shared<temp_file>();
  if (prepare(url, req, o, ec)) {
    file->fd = ::mkostemp(path.data(), O_CLOEXEC);  // O_EXCL, 0600
    if (file->fd < 0)
      ec = std::error_code(errno, std::generic_category());
    else
      file->path = path;
  }
  if (file->fd < 0) {
    boost::asio::post(thread_.context(),
                      [ec, done = std::move(done)] { done(ec, net::response_head{}, {}); });
    return;
  }
  o.max_body_size = options_.max_download;
  o.on_body = [file](std::string_view piece) { return write_all(file->fd, piece); };
  net::async_fetch(thread_.context(), std::move(req), std::move(o),
                   [file, done = std::move(done)](std::error_code e, net::response const& r) {
                     // No fsync: nothing uses a package without checking it
                     // whole first (sizes, CRCs, signature), and what is made
                     // from it is checked again where it is used; a flush to
                     // the disk would only cost time (as long as the transfer
                     // itself on a fast link).
                     ::close(std::exchange(file->fd, -1));
                     done(e, r.head, e ? std::string() : file->path);
                     // Gone now, even while the request's parts still hold it.
                     ::unlink(file->path.c_str());
                     file->path.clear();
                   });
}

}  // namespace velmora
