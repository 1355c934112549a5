#pragma once
// Pops the engine's alerts and hands each to the observers of its type, in
// subscription order. Subscribing, unsubscribing and dispatching all run on
// the main thread; the mutex serves only abort().
#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/fwd.hpp>
#include <spdlog/logger.h>

#include "core/alerts/alert_observer.hpp"

namespace velmora {

class alert_dispatcher {
 public:
  static constexpr int num_types = lt::num_alert_types;
  static constexpr std::size_t max_subscriptions = 64;

  explicit alert_dispatcher(lt::session& ses);

  // Replaces the observer's subscriptions with these types (each once, in
  // order; at most 64 read; types outside 1..num_types-1 are ignored).
  void subscribe(velmora::alert_observer* o, std::initializer_list<int> types);
  void unsubscribe(velmora::alert_observer* o);

  // Pops all pending alerts and hands them out. An observer's exception is
  // logged and the remaining observers and alerts still get theirs. Does
  // nothing after abort().
  void dispatch_alerts();

  // Hands out alerts already popped (tests and the stop loop use this).
  void dispatch(std::vector<lt::alert*> const& alerts);

  void abort();
  bool aborted() const;

  // Where observers' exceptions are reported; empty: stderr.
  void set_logger(std::shared_ptr<spdlog::logger> log) { log_ = std::move(log); }

  // Number of alerts the engine reported as dropped, from alerts_dropped_alert.
  std::uint64_t dropped_alerts() const { return dropped_.load(); }
  // Number of alerts handed out so far.
  std::uint64_t dispatched_alerts() const { return dispatched_.load(); }

  std::vector<velmora::alert_observer*> const& observers(int type) const { return lists_.at(type); }

 private:
  std::array<std::vector<velmora::alert_observer*>, num_types> lists_;
  mutable std::mutex mutex_;  // guards aborted_
  bool aborted_ = false;
  lt::session& ses_;
  std::shared_ptr<spdlog::logger> log_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> dispatched_{0};
};

}  // namespace velmora
