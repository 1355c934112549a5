#pragma once
// The analytics reporter as the core sees it: one process-wide instance,
// created by the shell before the core starts (null until then).
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

class analytics_reporter {
 public:
  virtual ~analytics_reporter() = default;

  // Reports one event; the reporter prefixes the name. Never fails to the
  // caller; callable from any thread.
  virtual void report_event(std::string const& name, nlohmann::json const& body, int flags) = 0;

  static analytics_reporter* instance();
  static void set_instance(analytics_reporter* r);
};

// The payload flags of every event except "helper_completed".
inline constexpr int analytics_event_flags = 4103;
inline constexpr int analytics_helper_completed_flags = 65;

// "v3." followed by the client version; every "action" text begins with it.
std::string analytics_version_tag();

}  // namespace velmora
