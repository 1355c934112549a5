/*
 * Gathers the version, architecture and system texts of reports. Function-local statics hold the
 * fixed ones, so views and references to them stay valid until the program exits; the user agent
 * is assembled afresh.
 */
#include "telemetry/reports/report_platform.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include "core/paths/platform_info.hpp"
#include "telemetry/reports/report_version.hpp"
#include "telemetry/update/default_browser.hpp"

namespace velmora {

std::string_view report_version::text() {
  static std::string const t = app_version_string();
  return t;
}

std::string architecture_name(std::string_view machine) {
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

std::string const& os_architecture() {
  static std::string const arch = [] {
    struct utsname u {};
    // A failed uname is cached too: the architecture then stays empty for the whole run.
    return ::uname(&u) == 0 ? architecture_name(u.machine) : std::string();
  }();
  return arch;
}

std::string const& macos_product_version() {
  static std::string const v = "macOS" + os_version_string();
  return v;
}

std::string make_user_agent() {
  std::string os = os_version_string();
  // Only this copy changes; macos_product_version keeps its dots.
  std::replace(os.begin(), os.end(), '.', '_');
  return "Mozilla/5.0 (Mac OS X " + os + "; " + bundle_identifier() + " " + app_version_string() +
         "; " + preferred_language() + ") " + default_browser_name() + "/1.0.0";
}

}  // namespace velmora
