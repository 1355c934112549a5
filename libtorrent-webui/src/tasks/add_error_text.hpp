#pragma once
// The texts of the "Torrent Add Failed" notification, in the interface
// language.
#include <string>

namespace velmora {

struct notification_text {
  std::string title;
  std::string message;
};

// Title "Torrent Add Failed"; message "Error {}" with the engine's error
// value in place of "{}". A translation whose message does not format (a
// broken placeholder) gives way to the English message.
notification_text add_failed_text(int code);

}  // namespace velmora
