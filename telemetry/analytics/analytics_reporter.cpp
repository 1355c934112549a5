#include "telemetry/analytics/analytics_reporter.hpp"
#include "core/base/version.hpp"

#include <atomic>

namespace velmora {

namespace {
std::atomic<analytics_reporter*> g_instance{nullptr};
}

analytics_reporter* analytics_reporter::instance() { return g_instance.load(); }
void analytics_reporter::set_instance(analytics_reporter* r) { g_instance.store(r); }

std::string analytics_version_tag() {
  return "v3." + std::string(version::full);
}

}  // namespace velmora
