#pragma once
// Driving alert observers in tests: pump a session's alerts through an
// alert_dispatcher until a condition holds (bounded), and record the alerts
// of chosen types as they pass.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/alerts/alert_observer.hpp"

namespace velmora::test {

// Waits for alerts (up to 50 ms at a time) and hands them out until pred()
// holds or timeout passes; returns pred().
inline bool pump_alerts(lt::session& ses, alert_dispatcher& d, std::function<bool()> const& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    ses.wait_for_alert(std::chrono::milliseconds(50));
    d.dispatch_alerts();
  }
  return true;
}

// Keeps the type and message of every alert of its types that it sees.
class alert_recorder final : public velmora::alert_observer {
 public:
  struct entry {
    int type;
    std::string message;
  };

  alert_recorder(alert_dispatcher& d, std::initializer_list<int> types) : d_(d) {
    d_.subscribe(this, types);
  }
  ~alert_recorder() { d_.unsubscribe(this); }
  alert_recorder(alert_recorder const&) = delete;
  alert_recorder& operator=(alert_recorder const&) = delete;

  void handle_alert(lt::alert const* a) override {
    seen.push_back({a->type(), a->message()});
    if (on_alert) on_alert(a);
  }

  int count(int type) const {
    int n = 0;
    for (auto const& e : seen) n += e.type == type;
    return n;
  }

  std::vector<entry> seen;
  std::function<void(lt::alert const*)> on_alert;  // optional, called for each

 private:
  alert_dispatcher& d_;
};

}  // namespace velmora::test
