#pragma once
// Cuts request bodies that arrive too slowly. civetweb's own time-out covers
// the request head only: a read of the body returns when its buffer is full,
// so a client that sends one byte a second holds the worker for as long as
// its declared length lasts. Each body that a handler reads is watched from
// its first read: it must be complete within the grace plus the time its
// bytes so far would take at the minimum rate. A body that falls behind has
// its connection shut down, which ends the worker's blocked read.
//
// Threads: watch() and the bodies' progress calls run on server workers; the
// watch's own thread does the cutting. One mutex guards the watched bodies
// and the stop flag.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {

class connection_abort_handle;

struct body_limits {
  // How long any body may take before the rate counts.
  std::chrono::milliseconds grace{10000};
  // The average rate a body must keep after the grace.
  std::int64_t min_bytes_per_second = 16 * 1024;
};

class body_watch {
  struct body;

 public:
  // One watched body. Release it (or let it go) when the body is complete
  // or the request ends.
  class ticket {
   public:
    ticket() = default;
    ~ticket();
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&&) noexcept;

    explicit operator bool() const { return watch_ != nullptr; }
    // Counts bytes that arrived.
    void add(std::int64_t bytes);
    // True once the watch cut this body's connection.
    bool cut() const;
    void release();

   private:
    friend class body_watch;
    ticket(body_watch* watch, std::list<body>::iterator it) : watch_(watch), it_(it) {}
    body_watch* watch_ = nullptr;
    std::list<body>::iterator it_;
  };

  body_watch() = default;
  ~body_watch();
  body_watch(body_watch const&) = delete;
  body_watch& operator=(body_watch const&) = delete;

  // Applies to bodies watched from now on.
  void set_limits(body_limits limits);
  body_limits limits() const;

  // Starts watching a body whose connection abort cuts. Starts the watch's
  // thread on first use; an empty ticket when the watch has stopped.
  ticket watch(std::shared_ptr<connection_abort_handle> abort);

  // Ends the thread. Bodies still watched are left alone; a later watch()
  // starts it again.
  void stop();

  // Bodies cut so far (tests and diagnostics).
  std::uint64_t cut_count() const;

 private:
  using clock = std::chrono::steady_clock;
  struct body {
    std::shared_ptr<connection_abort_handle> abort;
    clock::time_point start;
    body_limits limits;
    std::int64_t received = 0;
    bool cut = false;
  };

  static clock::time_point deadline_of(body const& b);
  void run();

  mutable std::mutex mutex_;  // guards limits_, bodies_, stopping_, cuts_, wake_at_, thread_ start
  std::condition_variable changed_;
  body_limits limits_;
  std::list<body> bodies_;
  bool stopping_ = false;
  std::uint64_t cuts_ = 0;
  // When the watch's thread looks at the bodies next: max() while it waits
  // with no deadline, min() while it is awake (it scans every body before it
  // waits again). A new body wakes it only when it is due earlier.
  clock::time_point wake_at_ = clock::time_point::min();
  std::optional<std::thread> thread_;
};

}  // namespace velmora
