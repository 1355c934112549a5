#pragma once
// Admission of requests that hold a server worker for long: file transfers
// and streams, and among them those that wait for pieces still to come. They
// may take only a share of the workers, so that the others stay free for the
// API; requests that wait for pieces are limited in total and per account.
// A request beyond a limit is refused at once (503 with Retry-After) instead
// of queueing on a worker. The server has a fixed pool of workers and civetweb
// keeps each connection on its worker until the reply ends, so a share of
// the pool is the only place where long requests can be held back.
//
// Threads: admit() and the slots run on server workers, many at once; one
// mutex guards the limits and the counts.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

class http_request;

struct long_request_limits {
  // Long requests of every kind at once.
  std::int32_t long_requests = 19;
  // Of those, requests that wait for pieces, in total and for one account.
  std::int32_t piece_waits = 9;
  std::int32_t piece_waits_per_account = 6;
  // What a refused request is told to wait before it tries again.
  std::int32_t retry_after_seconds = 5;

  // The shares of a pool of that many workers: a quarter of it (at least one
  // worker) stays for other requests; half of the long share may wait for
  // pieces, and one account two thirds of that (two at least). 25 workers give
  // the defaults above.
  static long_request_limits for_workers(int workers);
};

enum class long_request_kind {
  transfer,    // everything it sends is there already
  piece_wait,  // it waits for pieces still being downloaded
};

struct long_request_counts {
  std::int32_t long_requests = 0;
  std::int32_t piece_waits = 0;
  std::uint64_t refused = 0;
};

class long_request_gate {
 public:
  // Holds one admitted request's place until it goes; empty when refused.
  class slot {
   public:
    slot() = default;
    ~slot();
    slot(slot&& other) noexcept;
    slot& operator=(slot&& other) noexcept;

    explicit operator bool() const { return admitted_; }

    // Turns an admitted transfer into a piece wait, for a request that finds
    // out only after its admission that it will wait; false (and the slot
    // unchanged) when a piece-wait limit is reached.
    bool wait_for_pieces();

   private:
    friend class long_request_gate;
    slot(long_request_gate* gate, long_request_kind kind, std::string account);
    void release();

    long_request_gate* gate_ = nullptr;  // null for a request admitted without a gate
    bool admitted_ = false;
    long_request_kind kind_ = long_request_kind::transfer;
    std::string account_;
  };

  void set_limits(long_request_limits limits);
  long_request_limits limits() const;

  // A place for a request of that kind by that account (any stable name of
  // the caller; empty for the unnamed one), or an empty slot when a limit is
  // reached.
  slot admit(long_request_kind kind, std::string_view account);

  long_request_counts counts() const;

  // An admitted slot that no gate counts: for requests served without a
  // server (tests of handlers on their own).
  static slot unlimited();

 private:
  bool add_piece_wait(std::string_view account);
  void leave(long_request_kind kind, std::string const& account);

  mutable std::mutex mutex_;  // guards limits_, every count and per_account_
  long_request_limits limits_;
  std::int32_t long_requests_ = 0;
  std::int32_t piece_waits_ = 0;
  std::uint64_t refused_ = 0;
  std::map<std::string, std::int32_t, std::less<>> per_account_;  // piece waits by account
};

// The slot for a request on this request's server (unlimited without one).
long_request_gate::slot admit_long_request(http_request& req, long_request_kind kind,
                                           std::string_view account);

// "503 Service Unavailable" with the Retry-After of the request's server, the
// CORS headers and no body, for a request that a limit refused.
void send_busy(http_request& req);

}  // namespace velmora
