/*
 * Turns a URL into a parsed torrent on a worker thread and hands the outcome to the caller's
 * handler. load records a cancel signal under a new id and posts the work: a file URL is read and
 * parsed in the posted task, anything else goes through start_fetch to the HTTP client. Before a
 * handler runs, finish drops the id and says whether reporting is still wanted. mutex_ guards the
 * state shared by callers and the worker, and handlers run without it. The destructor marks the
 * adder closing and cancels under the lock, then stops the thread without it.
 */
#include "libtorrent-webui/src/addurl/url_adder.hpp"
#include "core/base/version.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/uri_decode.hpp"
#include "net/http_client.hpp"
#include "net/io_thread.hpp"
#include "net/request_builder.hpp"

namespace velmora {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return boost::algorithm::istarts_with(text, prefix);
}

// The engine's error for a failure of the outbound client (the failed-add
// notification shows its value).
lt::error_code to_engine_error(std::error_code const& ec) {
  // System error numbers, such as a refused connection, keep their value; the rest is read as
  // net::errc.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return lt::error_code(ec.value(), boost::system::system_category());
  switch (static_cast<net::errc>(ec.value())) {
    case net::errc::timed_out: return boost::asio::error::timed_out;
    case net::errc::aborted: return boost::asio::error::operation_aborted;
    case net::errc::too_large: return lt::errors::metadata_too_large;
    case net::errc::too_many_redirects: return lt::errors::invalid_redirection;
    case net::errc::bad_scheme: return lt::errors::unsupported_url_protocol;
    case net::errc::bad_url:
    case net::errc::invalid_request: return lt::errors::url_parse_error;
    case net::errc::name_not_resolved: return boost::asio::error::host_not_found;
    case net::errc::bad_response:
    case net::errc::header_too_large: return lt::errors::http_parse_error;
    default: return lt::errors::http_error;
  }
}

// The torrent in buf, bounded like every outside input.
std::shared_ptr<lt::torrent_info> parse_torrent(std::string const& buf, lt::error_code& ec) {
  ec.clear();
  try {
    lt::load_torrent_limits limits;
    // One above the buffer's own length, so this limit is not what refuses it; the size was
    // already bounded by max_size while reading or downloading.
    limits.max_buffer_size = static_cast<int>(buf.size()) + 1;
    return std::make_shared<lt::torrent_info>(
        lt::span<char const>(buf.data(), std::ptrdiff_t(buf.size())), limits, lt::from_span);
  } catch (lt::system_error const& e) {
    ec = e.code();
  } catch (std::exception const&) {
    ec = lt::errors::torrent_is_no_dict;
  }
  return nullptr;
}

}  // namespace

url_source source_of(std::string_view url) {
  if (starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://"))
    return url_source::http;
  if (starts_with_nocase(url, "magnet:")) return url_source::magnet;
  if (starts_with_nocase(url, "file://")) return url_source::file;
  return url_source::other;
}

std::string path_of_file_url(std::string_view url) {
  if (!starts_with_nocase(url, "file://")) return {};
  std::string_view rest = url.substr(7);
  if (starts_with_nocase(rest, "localhost/")) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return {};
  std::string path = percent_decode_path(rest);
  // A zero byte would cut the path short of what was asked.
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

url_adder::url_adder() = default;

url_adder::~url_adder() {
  std::unique_ptr<net::io_thread> thread;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the cancelling, so a load that ends because of the cancel sees it
    // in finish and its handler is dropped.
    closing_ = true;
    for (auto& [id, signal] : pending_) signal->cancel();
    if (resolver_) resolver_->abort();
    thread = std::move(thread_);
  }
  // Joined outside the lock: a completion may be waiting for it.
  if (thread) thread->stop();
}

void url_adder::set_options(url_adder_options opts) {
  std::lock_guard lock(mutex_);
  opts_ = std::move(opts);
}

url_adder_options url_adder::options() const {
  std::lock_guard lock(mutex_);
  return opts_;
}

std::size_t url_adder::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

net::io_thread& url_adder::thread() {
  // The thread and the resolver start with the first load, so an adder that loads nothing costs no
  // thread.
  if (!thread_) {
    thread_ = std::make_unique<net::io_thread>();
    resolver_ = net::resolver::create();
  }
  return *thread_;
}

bool url_adder::finish(std::uint64_t id) {
  // The lock ends with this call, so the handler that runs afterwards may call load or pending
  // without deadlock.
  std::lock_guard lock(mutex_);
  pending_.erase(id);
  // At shutdown the cancelled loads end unreported.
  return !closing_;
}

void url_adder::load(std::string url, loaded_handler done) {
  std::lock_guard lock(mutex_);
  // Needed before thread(), which would start a fresh thread once the destructor has moved the old
  // one out.
  if (closing_) return;
  std::uint64_t const id = next_id_++;
  // Entered before the post, because start_fetch gives up silently on an id it cannot find.
  pending_.emplace(id, std::make_shared<net::cancel_signal>());
  auto& io = thread().context();

  if (source_of(url) != url_source::file) {
    boost::asio::post(io, [this, &io, id, url = std::move(url), done = std::move(done)]() mutable {
      start_fetch(io, id, url, std::move(done));
    });
    return;
  }
  // Copied while the lock is held: a later set_options does not touch this file load, whereas a
  // fetch takes its options when start_fetch runs.
  std::uint64_t const max_size = opts_.max_size;
  boost::asio::post(io, [this, id, url = std::move(url), done = std::move(done), max_size] {
    lt::error_code ec;
    std::shared_ptr<lt::torrent_info> ti;
    std::string const path = path_of_file_url(url);
    if (path.empty()) {
      ec = lt::errors::url_parse_error;
    } else {
      std::string buf;
      // read_file returns an error code, so the true branch is the failure.
      if (auto const rc = read_file(path, buf, max_size)) {
        ec = rc == std::errc::file_too_large
                 ? lt::error_code(lt::errors::metadata_too_large)
                 : lt::error_code(rc.value(), boost::system::generic_category());
      } else {
        ti = parse_torrent(buf, ec);
      }
    }
    if (finish(id)) done(ec, std::move(ti));
  });
}

void url_adder::start_fetch(boost::asio::io_context& io, std::uint64_t id, std::string const& url,
                            loaded_handler done) {
  net::fetch_options fo;
  std::shared_ptr<net::cancel_signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Shared with the map, so the signal outlives the erase in finish while the fetch still holds
    // it.
    signal = it->second;
    fo.connect_timeout = opts_.connect_timeout;
    fo.io_timeout = opts_.io_timeout;
    fo.total_timeout = opts_.total_timeout;
    fo.max_redirects = opts_.max_redirects;
    fo.max_body_size = opts_.max_size;
    fo.tls = opts_.tls;
    fo.name_resolver = resolver_;
  }
  fo.cancel = signal;
  fo.follow_redirects = true;
  fo.on_redirect = net::redirect_method::as_browsers;

  std::error_code pec;
  auto where = net::parse_url(url, pec);
  if (!where) {
    if (finish(id)) done(to_engine_error(pec), nullptr);
    return;
  }
  net::request req = net::make_request(
      "GET", *where, {},
      {{"User-Agent", "Velmora/" VELMORA_VERSION}, {"Accept", "application/x-bittorrent, */*"}});
  net::async_fetch(io, std::move(req), std::move(fo),
                   [this, id, done = std::move(done)](std::error_code ec, net::response const& r) {
                     lt::error_code result;
                     std::shared_ptr<lt::torrent_info> ti;
                     if (ec) {
                       result = to_engine_error(ec);
                     } else if (r.head.status < 200 || r.head.status > 299) {
                       // The body of a reply outside 200 to 299 is not parsed: a 404 page gives
                       // http_error, not a complaint about a malformed torrent.
                       result = lt::errors::http_error;
                     } else {
                       ti = parse_torrent(r.body, result);
                     }
                     if (finish(id)) done(result, std::move(ti));
                   });
}

}  // namespace velmora
