/*
 * Routes popped libtorrent alerts to observers through a table of lists indexed by alert type.
 * Each subscription is held on both sides, in the type's list and in the observer's types_, so
 * unsubscribing searches just the lists named there. abort() sets a flag that is read before a
 * batch is popped; dispatch() itself does not look at it.
 */
#include "core/alerts/alert_dispatcher.hpp"

#include <algorithm>
#include <cstdio>

#include <libtorrent/session.hpp>

namespace velmora {

alert_dispatcher::alert_dispatcher(lt::session& ses) : ses_(ses) {}

void alert_dispatcher::subscribe(velmora::alert_observer* o, std::initializer_list<int> types) {
  o->types_.clear();
  std::size_t read = 0;
  for (int t : types) {
    // A 0 ends the list: {5, 0, 7} subscribes to 5 alone. Duplicates and out-of-range values also
    // use up the 64 reads.
    if (t == 0 || read++ == max_subscriptions) break;
    if (t < 0 || t >= num_types) continue;
    if (std::find(o->types_.begin(), o->types_.end(), t) != o->types_.end()) continue;
    o->types_.push_back(t);
    lists_[static_cast<std::size_t>(t)].push_back(o);
  }
}

void alert_dispatcher::unsubscribe(velmora::alert_observer* o) {
  for (int t : o->types_) {
    if (t < 1 || t >= num_types) continue;
    auto& list = lists_[static_cast<std::size_t>(t)];
    if (auto it = std::find(list.begin(), list.end(), o); it != list.end()) list.erase(it);
  }
  o->types_.clear();
}

void alert_dispatcher::dispatch_alerts() {
  if (aborted()) return;
  std::vector<lt::alert*> alerts;
  // The session owns these alerts and frees them at a later pop, so observers must not keep the
  // pointers.
  ses_.pop_alerts(&alerts);
  dispatch(alerts);
}

void alert_dispatcher::dispatch(std::vector<lt::alert*> const& alerts) {
  // Counts the whole batch up front, including alerts that have no observer.
  dispatched_ += alerts.size();
  for (lt::alert const* a : alerts) {
    int const t = a->type();
    if (t == lt::alerts_dropped_alert::alert_type) {
      auto const* d = static_cast<lt::alerts_dropped_alert const*>(a);
      dropped_ += d->dropped_alerts.count();
    }
    if (t < 0 || t >= num_types) continue;
    // A copy: observers may (un)subscribe while being called.
    auto const observers = lists_[static_cast<std::size_t>(t)];
    for (auto* o : observers) {
      // One observer's failure must not cost the others their alert (lost
      // resume rows or history entries, a stop waiting for ever).
      try {
        o->handle_alert(a);
      } catch (std::exception const& e) {
        if (log_)
          log_->error("alert observer failed on {}: {}", a->what(), e.what());
        else
          std::fprintf(stderr, "alert observer failed on %s: %s\n", a->what(), e.what());
      } catch (...) {
        if (log_) log_->error("alert observer failed on {}", a->what());
      }
    }
  }
}

void alert_dispatcher::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
}

bool alert_dispatcher::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

}  // namespace velmora
