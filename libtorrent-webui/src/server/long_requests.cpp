/*
 * Keeps count of the long requests running on a server and refuses those beyond the limits without
 * waiting. admit_long_request asks the gate of the request's server for a slot; that slot moves
 * with its holder, can be raised to a piece wait, and gives its counts back through leave() when
 * it is destroyed or overwritten. An empty slot means refusal, for which send_busy writes the 503.
 * Limits and counts are touched only under the gate's mutex, and the gate must outlive the slots
 * it counted.
 */
#include "libtorrent-webui/src/server/long_requests.hpp"

#include <algorithm>
#include <utility>

#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"

namespace velmora {

long_request_limits long_request_limits::for_workers(int workers) {
  long_request_limits l;
  std::int32_t const pool = std::max(workers, 2);
  // With 8 workers: 8 - 2 = 6 long requests, 3 piece waits, and min(3, max(2, 2)) = 2 per account.
  // One worker is computed as two, so each limit is still 1.
  l.long_requests = pool - std::max(pool / 4, 1);
  l.piece_waits = std::max(l.long_requests / 2, 1);
  // Two thirds, and two at least: a player that seeks twice in a row holds
  // its new stream and time offset while the streams they replace end (up
  // to a few seconds), six waits at once for one account.
  l.piece_waits_per_account = std::min(l.piece_waits, std::max(l.piece_waits * 2 / 3, 2));
  return l;
}

long_request_gate::slot::slot(long_request_gate* gate, long_request_kind kind, std::string account)
    : gate_(gate), admitted_(true), kind_(kind), account_(std::move(account)) {}

long_request_gate::slot::~slot() { release(); }

// The source is left without gate and admission, so its destructor gives nothing back and the
// place is counted once.
long_request_gate::slot::slot(slot&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      admitted_(std::exchange(other.admitted_, false)),
      kind_(other.kind_),
      account_(std::move(other.account_)) {}

long_request_gate::slot& long_request_gate::slot::operator=(slot&& other) noexcept {
  if (this != &other) {
    // The old place goes back first: leave() needs the kind and account that the next lines
    // overwrite.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    admitted_ = std::exchange(other.admitted_, false);
    kind_ = other.kind_;
    account_ = std::move(other.account_);
  }
  return *this;
}

void long_request_gate::slot::release() {
  if (gate_ && admitted_) gate_->leave(kind_, account_);
  gate_ = nullptr;
  admitted_ = false;
}

void long_request_gate::set_limits(long_request_limits limits) {
  std::lock_guard lock(mutex_);
  // Slots already given out stay valid under lower limits; new requests are refused until the
  // counts fall below them.
  limits_ = limits;
}

long_request_limits long_request_gate::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

long_request_counts long_request_gate::counts() const {
  std::lock_guard lock(mutex_);
  return {long_requests_, piece_waits_, refused_};
}

long_request_gate::slot long_request_gate::admit(long_request_kind kind, std::string_view account) {
  std::lock_guard lock(mutex_);
  // The total is tested first because add_piece_wait already counts when it succeeds; in this
  // order a refusal changes no count but refused_.
  if (long_requests_ >= limits_.long_requests ||
      (kind == long_request_kind::piece_wait && !add_piece_wait(account))) {
    ++refused_;
    return {};
  }
  ++long_requests_;
  return slot(this, kind, std::string(account));
}

bool long_request_gate::slot::wait_for_pieces() {
  // The request is already in long_requests_, so only the piece-wait counts grow here. A slot that
  // is a piece wait already is not counted twice.
  if (!admitted_) return false;
  if (kind_ == long_request_kind::piece_wait) return true;
  if (gate_) {
    std::lock_guard lock(gate_->mutex_);
    if (!gate_->add_piece_wait(account_)) {
      ++gate_->refused_;
      return false;
    }
  }
  // Set only after the wait is counted, since leave() goes by the kind to decide which counts to
  // take down.
  kind_ = long_request_kind::piece_wait;
  return true;
}

// The caller holds mutex_, which cannot be locked a second time here. Both limits are checked
// before either count changes.
bool long_request_gate::add_piece_wait(std::string_view account) {
  auto const it = per_account_.find(account);
  std::int32_t const own = it == per_account_.end() ? 0 : it->second;
  if (piece_waits_ >= limits_.piece_waits || own >= limits_.piece_waits_per_account) return false;
  ++piece_waits_;
  if (it == per_account_.end())
    per_account_.emplace(std::string(account), 1);
  else
    ++it->second;
  return true;
}

void long_request_gate::leave(long_request_kind kind, std::string const& account) {
  std::lock_guard lock(mutex_);
  --long_requests_;
  if (kind != long_request_kind::piece_wait) return;
  --piece_waits_;
  auto const it = per_account_.find(account);
  // Dropping an account at zero keeps the map to accounts with a wait in progress.
  if (it != per_account_.end() && --it->second <= 0) per_account_.erase(it);
}

long_request_gate::slot long_request_gate::unlimited() { return slot(nullptr, {}, {}); }

long_request_gate::slot admit_long_request(http_request& req, long_request_kind kind,
                                           std::string_view account) {
  auto* services = req.services();
  if (!services) return long_request_gate::unlimited();
  return services->long_requests().admit(kind, account);
}

void send_busy(http_request& req) {
  auto* services = req.services();
  std::int32_t const retry_after_seconds =
      services ? services->long_requests().limits().retry_after_seconds
               : long_request_limits{}.retry_after_seconds;
  begin_reply(req, "503 Service Unavailable");
  req.write_fmt("Retry-After: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                retry_after_seconds);
}

}  // namespace velmora
