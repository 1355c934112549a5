#pragma once
// Where a stream's time goes, for the seek benchmark: when each piece was
// asked of the engine (the piece service's observer), when it passed its
// hash check and when its read came back (an engine extension), and when the
// streamer reached the steps its debug log names (a recording log sink).
// From these, a window of time (from the add to the first fragment, from the
// seek to the new stream's first fragment) splits into the time some piece
// the stream needed was still downloading and the rest, our own work.
//
// Threads: the extension's hooks run on the engine's network thread, the
// observer on the readers' threads, the sink on the streamer's threads; one
// mutex guards each recorder's data. Readers of the data call snapshot().
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/pieces/file_requests.hpp"

namespace velmora::bench {

using tl_clock = std::chrono::steady_clock;

// One piece's history in a download.
struct piece_times {
  std::vector<tl_clock::time_point> asked;      // engine reads asked (first waiter, renewals)
  std::vector<tl_clock::time_point> ahead;      // deadlines given without a read
  std::optional<tl_clock::time_point> passed;   // hash check passed
  std::vector<tl_clock::time_point> delivered;  // read alerts
};

class piece_timeline final : public lt::plugin {
 public:
  lt::feature_flags_t implemented_features() override { return lt::plugin::alert_feature; }

  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const&,
                                                  lt::client_data_t) override {
    return std::make_shared<torrent_hook>(*this);
  }

  void on_alert(lt::alert const* a) override {
    if (auto const* r = lt::alert_cast<lt::read_piece_alert>(a)) {
      std::lock_guard lock(mutex_);
      pieces_[static_cast<std::int32_t>(r->piece)].delivered.push_back(tl_clock::now());
    }
  }

  // To be given to file_requests::set_engine_observer.
  void observe(velmora::engine_call const& c) {
    std::lock_guard lock(mutex_);
    auto& p = pieces_[c.piece];
    if (c.kind == velmora::engine_call_kind::read || c.kind == velmora::engine_call_kind::renewal)
      p.asked.push_back(tl_clock::now());
    else if (c.kind == velmora::engine_call_kind::read_ahead)
      p.ahead.push_back(tl_clock::now());
  }

  std::map<std::int32_t, piece_times> snapshot() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

  // Waits until every piece of `wanted` passed; false at the time-out.
  bool wait_passed(std::set<std::int32_t> const& wanted, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return passed_cond_.wait_for(lock, timeout, [&] {
      return std::all_of(wanted.begin(), wanted.end(), [&](std::int32_t p) {
        auto const it = pieces_.find(p);
        return it != pieces_.end() && it->second.passed.has_value();
      });
    });
  }

 private:
  struct torrent_hook final : lt::torrent_plugin {
    explicit torrent_hook(piece_timeline& t) : owner(t) {}
    void on_piece_pass(lt::piece_index_t piece) override {
      {
        std::lock_guard lock(owner.mutex_);
        auto& p = owner.pieces_[static_cast<std::int32_t>(piece)];
        if (!p.passed) p.passed = tl_clock::now();
      }
      owner.passed_cond_.notify_all();
    }
    piece_timeline& owner;
  };

  mutable std::mutex mutex_;
  std::condition_variable passed_cond_;
  std::map<std::int32_t, piece_times> pieces_;
};

// Keeps the time of the first debug message that starts with each of the
// given texts after mark() (the streamer's steps).
class step_sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit step_sink(std::vector<std::string> steps) : steps_(std::move(steps)) {}
  void mark() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::map<std::string, tl_clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 protected:
  void sink_it_(spdlog::details::log_msg const& msg) override {
    std::string_view const text(msg.payload.data(), msg.payload.size());
    for (auto const& s : steps_)
      if (text.substr(0, s.size()) == s && seen_.count(s) == 0) seen_.emplace(s, tl_clock::now());
  }
  void flush_() override {}

 private:
  std::vector<std::string> steps_;
  std::map<std::string, tl_clock::time_point> seen_;
};

// A window's split. All in seconds from the window's start.
struct window_split {
  double total = -1;
  double first_new_ask = -1;      // first deadline (read or read-ahead) for a piece not yet had
  double last_needed = -1;        // the last piece needed by the end passed its check
  double waiting = 0;             // the engine asked for some needed piece that was not in yet
  double ours = 0;                // total - waiting: nothing needed was downloading
  std::set<std::int32_t> needed;  // pieces not had at the start and read before the end
};

inline double secs(tl_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The split of [start, end): the pieces the stream read in the window that
// it did not have at the start, the time they were downloading while a
// reader had asked for them, and the rest.
inline window_split split_window(std::map<std::int32_t, piece_times> const& pieces,
                                 tl_clock::time_point start, tl_clock::time_point end) {
  window_split w;
  w.total = secs(end - start);
  std::vector<std::pair<tl_clock::time_point, tl_clock::time_point>> spans;
  auto first_new = tl_clock::time_point::max();
  auto last = start;
  for (auto const& [piece, t] : pieces) {
    bool const had = t.passed && *t.passed < start;
    if (had) continue;
    // The engine was asked for it first with a read-ahead or a read.
    auto asked = tl_clock::time_point::max();
    for (auto const* list : {&t.ahead, &t.asked})
      for (auto const& a : *list)
        if (a >= start && a < end) asked = std::min(asked, a);
    if (asked == tl_clock::time_point::max()) continue;
    first_new = std::min(first_new, asked);
    bool read = false;
    for (auto const& d : t.delivered) read = read || (d >= asked && d < end);
    if (!read || !t.passed) continue;
    w.needed.insert(piece);
    last = std::max(last, *t.passed);
    if (*t.passed > asked) spans.emplace_back(asked, *t.passed);
  }
  std::sort(spans.begin(), spans.end());
  auto covered_to = start;
  for (auto const& [from, to] : spans) {
    auto const b = std::max(from, covered_to);
    if (to > b) {
      w.waiting += secs(to - b);
      covered_to = to;
    }
  }
  w.ours = w.total - w.waiting;
  if (first_new != tl_clock::time_point::max()) w.first_new_ask = secs(first_new - start);
  if (!w.needed.empty()) w.last_needed = secs(last - start);
  return w;
}

}  // namespace velmora::bench
