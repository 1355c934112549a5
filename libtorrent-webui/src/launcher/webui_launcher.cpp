/*
 * Settles on the hosted origin or the local server with at most one GET probe and hands the result
 * to callbacks. get_url() queues callers until there is a choice, the first of them starts the
 * probe, on_response() judges its answer, and finish() publishes the final state and serves the
 * queue. The state moves only forward, from no_check, perhaps through checking, to one of the two
 * final values. What the probe's completion needs lives in a shared_state that it co-owns. The
 * private helpers take the mutex already locked, and finish() releases it before callbacks run.
 */
#include "libtorrent-webui/src/launcher/webui_launcher.hpp"

#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "core/base/config.hpp"
#include "net/http_client.hpp"
#include "net/request_builder.hpp"
#include "net/url.hpp"

namespace velmora {

namespace vn = velmora::net;

webui_launcher_options webui_launcher_options::from_config() {
  webui_launcher_options o;
  o.hosted_origin = current_config().hosted_webui_url;
  return o;
}

// hosted and probe_url are written only while the launcher is constructed, before a probe can
// exist, so they are read without the mutex. The io_context is held by reference and must outlive
// its use here.
struct webui_launcher::shared_state {
  shared_state(boost::asio::io_context& context, velmora::webui_launcher_options o)
      : io(context), opts(std::move(o)) {}

  boost::asio::io_context& io;
  velmora::webui_launcher_options const opts;
  std::string hosted;                // the origin handed out, empty when there is none
  std::optional<vn::url> probe_url;  // hosted + "/gui/index.html"
  std::shared_ptr<vn::resolver> const resolver = vn::resolver::create();

  std::mutex mutex;  // guards the members below
  std::int32_t state = no_check;
  std::deque<url_callback> queue;
  port_source port;
  vn::request_handle request;
  bool detached = false;  // the launcher is gone: nobody waits for answers

  template <class... Args>
  void log_debug(spdlog::format_string_t<Args...> f, Args&&... args) const {
    if (opts.log) opts.log->debug(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void log_error(spdlog::format_string_t<Args...> f, Args&&... args) const {
    if (opts.log) opts.log->error(f, std::forward<Args>(args)...);
  }
};

namespace {

// Runs the caller's port source, so call it without the mutex held. A missing or throwing source,
// or a port outside 1 to 65535 such as 0 or 70000, falls back to the configured server_port.
std::string local_base(webui_launcher::port_source const& port) {
  int p = 0;
  if (port) {
    try {
      p = port();
    } catch (...) {
      p = 0;
    }
  }
  if (p <= 0 || p > 65535) p = velmora::current_config().server_port;
  return "http://127.0.0.1:" + std::to_string(p);
}

}  // namespace

webui_launcher::webui_launcher(boost::asio::io_context& io)
    : webui_launcher(io, velmora::webui_launcher_options::from_config()) {}

webui_launcher::webui_launcher(boost::asio::io_context& io, velmora::webui_launcher_options opts)
    : shared_(std::make_shared<shared_state>(io, std::move(opts))) {
  auto& s = *shared_;
  std::string origin = s.opts.hosted_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return;
  // The shell appends "/gui/index.html?..." to the base: an origin carrying a
  // query or a fragment of its own could not take that.
  if (origin.find_first_of("?#") != std::string::npos) {
    s.log_error("hosted web UI origin [{}] ignored: query or fragment", origin);
    return;
  }
  std::error_code ec;
  auto u = vn::parse_url(origin + "/gui/index.html", ec);
  if (!u) {
    s.log_error("hosted web UI origin [{}] ignored: {}", origin, ec.message());
    return;
  }
  // Set together and last: each early return above leaves both empty, which check_remote() turns
  // into the local server.
  s.hosted = std::move(origin);
  s.probe_url = std::move(*u);
}

webui_launcher::~webui_launcher() {
  auto& s = *shared_;
  s.resolver->abort();
  // Declared outside the locked block, so the dropped callbacks, and whatever they capture, are
  // destroyed after the mutex is free.
  std::deque<url_callback> dropped;
  vn::request_handle request;
  {
    std::lock_guard lock(s.mutex);
    s.detached = true;
    // A final state makes a completion that arrives later return at its own state check.
    if (s.state == no_check || s.state == checking) s.state = use_local;
    dropped.swap(s.queue);
    request = s.request;
  }
  request.cancel();
}

void webui_launcher::set_local_port(port_source source) {
  std::lock_guard lock(shared_->mutex);
  shared_->port = std::move(source);
}

void webui_launcher::get_url(url_callback cb) {
  auto const& s = shared_;
  std::unique_lock lock(s->mutex);
  switch (s->state) {
    case use_hosted:
    case use_local: {
      std::string const url = s->state == use_hosted ? s->hosted : std::string();
      // Copied under the lock, then used after the unlock, so the port source and the callback may
      // both call back into the launcher. An exception from this callback reaches get_url's
      // caller, unlike those thrown by queued callbacks.
      auto port = s->port;
      lock.unlock();
      cb(url.empty() ? local_base(port) : url);
      return;
    }
    case no_check:
      // Queued before the check, because check_remote() may finish at once and serve the queue.
      // The callback then runs on this thread before get_url returns.
      s->queue.push_back(std::move(cb));
      check_remote(s, lock);
      return;
    default:  // checking
      s->queue.push_back(std::move(cb));
      return;
  }
}

// Expects the lock held. It comes back still held when a probe was started, and released when the
// choice fell to the local server through finish().
void webui_launcher::check_remote(std::shared_ptr<shared_state> const& s,
                                  std::unique_lock<std::mutex>& lock) {
  if (s->state == checking) return;
  if (!s->probe_url) {
    finish(s, use_local, lock);
    return;
  }
  vn::fetch_options o;
  o.connect_timeout = s->opts.timeout;
  o.io_timeout = s->opts.timeout;
  o.total_timeout = s->opts.timeout;
  // A redirect that ends in a 200 still hands out the configured origin, not the address
  // redirected to.
  o.follow_redirects = true;
  o.max_redirects = s->opts.max_redirects;
  o.on_redirect = vn::redirect_method::as_browsers;
  o.max_body_size = s->opts.max_body_size;
  o.tls = s->opts.tls;
  o.name_resolver = s->resolver;
  // No user agent and no credentials: only the status of the answer matters.
  auto req = vn::make_request("GET", *s->probe_url);
  try {
    // The completion never runs inside async_fetch, so the lock may stay held.
    s->request =
        vn::async_fetch(s->io, std::move(req), std::move(o),
                        [s](std::error_code ec, vn::response const& r) { on_response(s, ec, r); });
  } catch (std::exception const& e) {
    s->log_error("can't probe the hosted web UI: {}", e.what());
    finish(s, use_local, lock);
    return;
  }
  // Set after the fetch has started but under the same lock, so a quick completion on another
  // thread waits in on_response() and then finds checking.
  s->state = checking;
  s->log_debug("probing the hosted web UI at {}", s->probe_url->to_string());
}

void webui_launcher::on_response(std::shared_ptr<shared_state> const& s, std::error_code ec,
                                 vn::response const& r) {
  // Runs on the io_context's thread: nothing may escape.
  try {
    std::unique_lock lock(s->mutex);
    if (s->state != checking) return;  // aborted meanwhile: already answered
    // Local unless proven otherwise: an error, a time-out or a status other than 200, even 204,
    // leaves this value.
    std::int32_t st = use_local;
    if (ec) {
      s->log_debug("hosted web UI not reachable: {}", ec.message());
    } else if (r.head.status == 200) {
      st = use_hosted;
    } else {
      s->log_debug("hosted web UI answered {}", r.head.status);
    }
    finish(s, st, lock);
  } catch (...) {
  }
}

// Takes the lock held and returns with it released.
void webui_launcher::finish(std::shared_ptr<shared_state> const& s, std::int32_t final_state,
                            std::unique_lock<std::mutex>& lock) {
  s->state = final_state;
  std::deque<url_callback> waiting;
  // Emptied under the same lock that sets the final state, so a concurrent get_url() either is in
  // this batch or sees the choice and answers directly. No callback is left behind or called
  // twice.
  waiting.swap(s->queue);
  bool const drop = s->detached;
  auto port = s->port;
  lock.unlock();
  if (drop) return;
  std::string const url = final_state == use_hosted ? s->hosted : local_base(port);
  // In arrival order; one callback's failure does not keep the others waiting.
  for (auto& cb : waiting) {
    try {
      cb(url);
    } catch (std::exception const& e) {
      s->log_error("web UI launch callback failed: {}", e.what());
    } catch (...) {
      s->log_error("web UI launch callback failed");
    }
  }
}

void webui_launcher::abort() {
  auto const& s = shared_;
  s->resolver->abort();
  std::unique_lock lock(s->mutex);
  // Copied while locked, because finish() gives the lock up before the cancel below.
  vn::request_handle const request = s->request;
  if (s->state == no_check || s->state == checking) {
    // Decided here, so the cancelled probe's completion finds nothing left to
    // do and every waiting caller is answered before abort returns.
    finish(s, use_local, lock);
  } else {
    lock.unlock();
  }
  request.cancel();
}

std::int32_t webui_launcher::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

std::string const& webui_launcher::hosted_origin() const { return shared_->hosted; }

std::string webui_launcher::local_url() const {
  port_source port;
  {
    std::lock_guard lock(shared_->mutex);
    // Copied out so that the source runs without the mutex.
    port = shared_->port;
  }
  return local_base(port);
}

std::shared_ptr<velmora::net::resolver> const& webui_launcher::resolver() const {
  return shared_->resolver;
}

}  // namespace velmora
