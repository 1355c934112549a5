#pragma once
#include <vector>

#include <libtorrent/alert.hpp>

namespace velmora {

class alert_dispatcher;

// Receives the engine alerts of the types it subscribed to, on the main thread.
class alert_observer {
 public:
  virtual void handle_alert(lt::alert const* a) = 0;

 protected:
  ~alert_observer() = default;

 private:
  friend class alert_dispatcher;
  std::vector<int> types_;  // what this observer is subscribed to
};

}  // namespace velmora
