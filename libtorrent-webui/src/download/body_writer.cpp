/*
 * Sends a buffer through civetweb piece by piece until it is used up, the client fails or stalls,
 * or the server stops. The time of last progress and the byte count belong to the object, not to
 * one write call, so a transfer made of many calls should use one writer. Time that passes between
 * calls counts towards the stall budget too.
 */
#include "libtorrent-webui/src/download/body_writer.hpp"

#include <civetweb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

body_writer::body_writer(mg_connection* conn, std::function<bool()> stop,
                         std::chrono::milliseconds stall_budget)
    : conn_(conn),
      stop_(std::move(stop)),
      budget_(std::max(stall_budget, std::chrono::milliseconds(1))),
      last_progress_(clock_type::now()) {}

// An empty predicate means that nothing ever asks the writer to stop.
bool body_writer::stopping() const { return stop_ && stop_(); }

// Sleeping in slices of 10 ms lets a server stop be noticed well before the full pause is over.
bool body_writer::pause() const {
  auto const until = clock_type::now() + retry_pause;
  while (clock_type::now() < until) {
    if (stopping()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return !stopping();
}

write_result body_writer::write(std::span<char const> data) {
  while (!data.empty()) {
    if (stopping()) return write_result::stopped;
    std::size_t const len = std::min(data.size(), max_write);
    // Cleared first so that an old EAGAIN cannot make a failure that sets no errno look like one
    // worth retrying. The value is copied right after the write, before later calls can change it.
    errno = 0;
    int const n = ::mg_write(conn_, data.data(), len);
    int const err = errno;
    if (n > 0) {
      // civetweb may take part of the bytes before it fails: go on from there.
      std::size_t const took = std::min(static_cast<std::size_t>(n), len);
      data = data.subspan(took);
      written_ += took;
      last_progress_ = clock_type::now();
      continue;
    }
    std::string const text = std::error_code(err, std::generic_category()).message();
    std::fprintf(stderr, "interrupted (%d) errno: (%d) %s\n", n, err, text.c_str());
    // A return of 0 is never retried, whatever errno says; only a negative result with one of
    // these codes is.
    bool const would_block = n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR);
    if (!would_block) return write_result::client_gone;
    // A client that reads slowly gets more time; one that reads nothing for
    // the whole budget is given up on.
    if (clock_type::now() - last_progress_ >= budget_) return write_result::stalled;
    if (!pause()) return write_result::stopped;
  }
  return write_result::ok;
}

}  // namespace velmora
