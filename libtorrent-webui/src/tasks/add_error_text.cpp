#include "libtorrent-webui/src/tasks/add_error_text.hpp"

#include <fmt/format.h>

#include "core/paths/localisation.hpp"

namespace velmora {

notification_text add_failed_text(int code) {
  notification_text t;
  t.title = translate("Torrent Add Failed");
  // Language files are read at run time: a bad placeholder in one must not
  // turn a notification into an exception.
  try {
    t.message = fmt::format(fmt::runtime(translate("Error {}")), code);
  } catch (fmt::format_error const&) {
    t.message = fmt::format("Error {}", code);
  }
  return t;
}

}  // namespace velmora
