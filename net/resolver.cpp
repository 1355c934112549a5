/*
 * Each request becomes a lookup object that ends through finish(), whether by an answer, a
 * time-out, a cancel or an error, and the first to get there wins. Overrides, IP literals and
 * refusals after an abort skip the system resolver but take the same path through the executor.
 * The mutex guards the resolver's own maps and flags, while a lookup's state is left to its
 * executor; other threads reach it by posting. finish() takes the mutex through forget(), so it
 * must not be called with the mutex held.
 */
#include "net/resolver.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "net/ascii.hpp"
#include "net/http_error.hpp"

namespace velmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Lives until its handler has run; every member is touched only on `ex`.
struct resolver::lookup : std::enable_shared_from_this<resolver::lookup> {
  lookup(asio::any_io_executor const& e, std::weak_ptr<resolver> o, ticket t, handler h)
      : ex(e), owner(std::move(o)), id(t), done_handler(std::move(h)), timer(e) {}

  asio::any_io_executor ex;
  std::weak_ptr<resolver> owner;
  ticket id;
  handler done_handler;
  asio::steady_timer timer;
  std::optional<tcp::resolver> system;
  bool finished = false;

  void start(std::string const& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    timer.expires_after(timeout);
    // The callback owns the lookup, which keeps it alive while the wait is pending. Cancelling the
    // timer completes the wait with an error, which is ignored here.
    timer.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
      if (!ec) self->finish(errc::timed_out, {});
    });
    system.emplace(ex);
    // The port goes in as digits, and numeric_service keeps it from being looked up as a service
    // name.
    system->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                          [self = shared_from_this()](boost::system::error_code const& ec,
                                                      tcp::resolver::results_type const& results) {
                            if (ec) {
                              self->finish(to_std_error(ec) == errc::aborted
                                               ? std::error_code(errc::aborted)
                                               : std::error_code(errc::name_not_resolved),
                                           {});
                              return;
                            }
                            endpoint_list list;
                            for (auto const& r : results) list.push_back(r.endpoint());
                            if (list.empty())
                              self->finish(errc::name_not_resolved, {});
                            else
                              self->finish({}, std::move(list));
                          });
  }

  void finish(std::error_code ec, endpoint_list list) {
    // Cancelling the timer and the system lookup below makes their callbacks run later, and one
    // may already be queued. This flag keeps them from calling the handler a second time.
    if (finished) return;
    finished = true;
    timer.cancel();
    if (system) system->cancel();
    // The lookup holds its resolver weakly, so it can still finish after the resolver is gone. For
    // answers that were never pending, forget() erases nothing.
    if (auto o = owner.lock()) o->forget(id);
    // Moved out so that the handler's captures are released when this function returns, even if
    // cancelled callbacks still hold the lookup.
    auto h = std::move(done_handler);
    try {
      if (h) h(ec, std::move(list));
    } catch (...) {
      // A caller's handler must not unwind into Asio.
    }
  }
};

resolver::ticket resolver::async_resolve(asio::any_io_executor ex, std::string host,
                                         std::uint16_t port, std::chrono::milliseconds timeout,
                                         handler h) {
  std::string key;
  for (char c : host) key += ascii_lower(c);

  std::unique_lock lock(mutex_);
  ticket const t = next_ticket_++;
  auto l = std::make_shared<lookup>(ex, weak_from_this(), t, std::move(h));

  // Answers that need no lookup still arrive through the executor.
  auto immediate = [&](std::error_code ec, endpoint_list list) {
    asio::post(ex, [l, ec, list = std::move(list)]() mutable { l->finish(ec, std::move(list)); });
  };
  if (aborted_) {
    lock.unlock();
    immediate(errc::aborted, {});
    return t;
  }
  // Overrides come before the literal check, so an IP literal can be overridden too. An entry with
  // no addresses makes the name fail without asking the system.
  if (auto it = overrides_.find(key); it != overrides_.end()) {
    endpoint_list list;
    for (auto const& a : it->second) list.emplace_back(a, port);
    lock.unlock();
    auto const ec = list.empty() ? std::error_code(errc::name_not_resolved) : std::error_code{};
    immediate(ec, std::move(list));
    return t;
  }
  boost::system::error_code parse_ec;
  auto const literal = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    lock.unlock();
    immediate({}, endpoint_list{tcp::endpoint(literal, port)});
    return t;
  }
  // The lock is held from the aborted_ check to this insertion. A concurrent abort() therefore
  // either is seen above or finds this entry in cancel_all().
  pending_.emplace(t, l);
  lock.unlock();
  asio::post(ex, [l, host = std::move(host), port, timeout] {
    // A cancel from another thread can be posted first; the handler has then run and no lookup may
    // start.
    if (l->finished) return;
    try {
      l->start(host, port, timeout);
    } catch (...) {
      l->finish(errc::internal_error, {});
    }
  });
  return t;
}

void resolver::cancel(ticket t) {
  std::shared_ptr<lookup> l;
  {
    std::lock_guard lock(mutex_);
    // An unknown or already finished ticket finds no entry, and cancelling it does nothing.
    if (auto it = pending_.find(t); it != pending_.end()) l = it->second.lock();
  }
  if (l) asio::post(l->ex, [l] { l->finish(errc::aborted, {}); });
}

void resolver::cancel_all() {
  std::vector<std::shared_ptr<lookup>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto const& [t, w] : pending_)
      if (auto l = w.lock()) all.push_back(std::move(l));
  }
  for (auto& l : all) asio::post(l->ex, [l] { l->finish(errc::aborted, {}); });
}

void resolver::abort() {
  {
    std::lock_guard lock(mutex_);
    // Set before cancel_all(), otherwise a lookup added between the two steps would escape both.
    aborted_ = true;
  }
  cancel_all();
}

bool resolver::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void resolver::set_override(std::string const& host, std::vector<asio::ip::address> addresses) {
  std::string key;
  for (char c : host) key += ascii_lower(c);
  std::lock_guard lock(mutex_);
  overrides_[std::move(key)] = std::move(addresses);
}

void resolver::clear_overrides() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

void resolver::forget(ticket t) {
  std::lock_guard lock(mutex_);
  pending_.erase(t);
}

}  // namespace velmora::net
