#pragma once
// The start of every launch, before anything else is built: the runtime
// folder is checked, the instance lock taken, or the launch's files and
// links handed to the running instance. Main thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/command_line.hpp"
#include "app/shell/single_instance.hpp"

namespace velmora {

struct launch {
  // Set when this launch ends here: 0 after a hand-over, 1 when the runtime
  // folder is unsafe or the running instance did not answer (said on stderr).
  std::optional<int> exit_code;
  bool handover_failed = false;
  // Otherwise this launch is the running instance:
  std::unique_ptr<instance_lock> lock;
  std::filesystem::path folder;
  std::vector<std::string> items;  // its own files and links, as handed over
};

launch begin_launch(command_line const& cmd);

}  // namespace velmora
