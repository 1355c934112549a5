#include "telemetry/reports/http_report.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "net/http_error.hpp"

#include "telemetry/reports/report_platform.hpp"

namespace velmora {

struct http_report::periodic {
  periodic(boost::asio::io_context& io, std::chrono::nanoseconds i, http_report_factory f,
           http_report_user_context c)
      : timer(io), interval(i), factory(std::move(f)), context(std::move(c)) {}
  boost::asio::steady_timer timer;  // guarded by the owner's mutex_
  std::chrono::nanoseconds interval;
  http_report_factory factory;
  http_report_user_context context;
};

// A request waiting for the one in flight.
struct http_report::queued {
  std::string method;
  std::string url;
  std::string body;
  std::shared_ptr<net::cancel_signal> cancel;
};

http_report::http_report(boost::asio::io_context& io, std::shared_ptr<net::resolver> resolver,
                         std::shared_ptr<spdlog::logger> log, options o)
    : log_(std::move(log)),
      io_(io),
      resolver_(std::move(resolver)),
      options_(o),
      user_agent_(make_user_agent()) {}

std::shared_ptr<http_report> http_report::create(boost::asio::io_context& io,
                                                 std::shared_ptr<net::resolver> resolver,
                                                 std::shared_ptr<spdlog::logger> log, options o) {
  std::shared_ptr<http_report> r(new http_report(io, std::move(resolver), std::move(log), o));
  r->self_ = r;
  return r;
}

// stop() throws only where a mutex can't be locked or a timer can't be cancelled.
http_report::~http_report() { stop(); }  // NOLINT(bugprone-exception-escape)

void http_report::stop() {
  stopping_ = true;
  {
    std::lock_guard lock(send_mutex_);
    if (!drain_until_) drain_until_ = std::chrono::steady_clock::now() + options_.timeout;
  }
  std::lock_guard lock(mutex_);
  // A wait still pending holds its timer until its cancelled handler has run
  // on the io_context; nothing of ours keeps one beyond that.
  for (auto& p : timers_) p->timer.cancel();
  timers_.clear();
}

bool http_report::add_periodic(std::chrono::nanoseconds interval, http_report_factory factory,
                               http_report_user_context context) {
  if (stopping_) return false;
  std::lock_guard lock(mutex_);
  try {
    auto p = std::make_shared<periodic>(io_, interval, std::move(factory), std::move(context));
    p->timer.expires_after(interval);
    arm(p, self_.lock());
    timers_.push_back(std::move(p));
    return true;
  } catch (std::exception const& e) {
    log_->error("http_report - can't create/prepare deadline timer: {}", e.what());
    return false;
  }
}

// Called with mutex_ held.
void http_report::arm(std::shared_ptr<periodic> const& p, std::shared_ptr<http_report> owner) {
  p->timer.async_wait([weak = self_, p, owner = std::move(owner)](boost::system::error_code ec) {
    on_timer(weak, p, owner, ec);
  });
}

void http_report::on_timer(std::weak_ptr<http_report> const& weak,
                           std::shared_ptr<periodic> const& p,
                           std::shared_ptr<http_report> first_owner, boost::system::error_code ec) {
  // Held for the whole tick; the first tick's strong reference goes with it.
  auto self = weak.lock();
  first_owner.reset();
  if (!self || ec == boost::asio::error::operation_aborted || self->stopping_) return;
  boost::asio::steady_timer::time_point next;
  {
    std::lock_guard lock(self->mutex_);
    if (self->stopping_) return;
    next = p->timer.expiry() +
           std::chrono::duration_cast<boost::asio::steady_timer::duration>(p->interval);
  }
  try {
    if (!p->factory) throw std::bad_function_call();
    if (auto payload = p->factory(net::to_std_error(ec), p->context)) self->send(*payload);
  } catch (std::exception const& e) {
    self->log_->error(
        "http_report - Caught exception while processing user periodic callback! ex: {}", e.what());
  }
  std::lock_guard lock(self->mutex_);
  if (self->stopping_) return;
  p->timer.expires_at(next);
  self->arm(p, nullptr);
}

net::request_handle http_report::send(http_report_payload& payload) {
  std::shared_ptr<http_report> self(self_);  // std::bad_weak_ptr once being destroyed
  std::string url = payload.url();
  if (url.empty()) return {};  // its endpoint is off
  std::string body = payload.method() == "GET" ? std::string() : payload.body();
  // The caller (often under the reporter's lock) only queues the request;
  // it is built and started on the io_context's thread.
  auto cancel = std::make_shared<net::cancel_signal>();
  {
    std::lock_guard lock(send_mutex_);
    if (queue_.size() >= options_.max_queued) {
      log_->error("http_report - {} reports waiting: {} report dropped", queue_.size(),
                  payload.name());
      return {};
    }
    queue_.push_back({std::string(payload.method()), std::move(url), std::move(body), cancel});
    if (sending_) return net::request_handle(cancel);
    sending_ = true;
  }
  boost::asio::post(io_, [self] { self->send_next(); });
  return net::request_handle(cancel);
}

void http_report::send_next() {
  std::shared_ptr<http_report> self = self_.lock();  // the caller holds one
  // Each pass takes one request off the queue, which send() keeps bounded.
  for (;;) {
    queued q;
    auto timeout = options_.timeout;
    {
      std::lock_guard lock(send_mutex_);
      if (queue_.empty()) {
        sending_ = false;
        idle_.notify_all();
        return;
      }
      auto const left = drain_until_ ? std::chrono::ceil<std::chrono::milliseconds>(
                                           *drain_until_ - std::chrono::steady_clock::now())
                                     : timeout;
      if (left <= std::chrono::milliseconds::zero()) {
        // Said before the sender turns idle, so whoever waited for it
        // finds the line in the log.
        log_->error("http_report - stopped: {} queued reports not sent", queue_.size());
        queue_.clear();
        sending_ = false;
        idle_.notify_all();
        return;
      }
      q = std::move(queue_.front());
      queue_.pop_front();
      timeout = std::min(timeout, left);
    }
    report_fetch_settings s{.timeout = timeout,
                            .resolver = resolver_,
                            .loopback_only = options_.loopback_only,
                            .cancel = std::move(q.cancel)};
    try {
      start_report_fetch(io_, q.method, q.url, std::move(q.body), user_agent_, s,
                         [self](std::error_code ec, net::response const& r) {
                           self->on_response(ec, r);
                           self->send_next();
                         });
      return;
    } catch (std::exception const& e) {
      log_->error("http_report - can't start a request: {}", e.what());
    }
  }
}

bool http_report::wait_idle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(send_mutex_);
  return idle_.wait_until(lock, until, [&] { return !sending_; });
}

void http_report::on_response(std::error_code ec, net::response const& r) {
  if (ec) {
    if (!ec.message().empty()) log_->error("http_report - {} {}", ec.value(), ec.message());
    return;
  }
  if (r.head.status != 200) log_->error("http_report - status code: {}", r.head.status);
}

}  // namespace velmora
