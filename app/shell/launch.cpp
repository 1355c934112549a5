/*
 * Settles whether this process goes on as the running instance or ends at once. An exit_code left
 * unset tells the caller to go on, with the lock and items in the result.
 */
#include "app/shell/launch.hpp"

#include <cstdio>
#include <system_error>

#include "app/shell/handover_message.hpp"

namespace velmora {

launch begin_launch(command_line const& cmd) {
  launch out;
  try {
    out.folder = runtime_folder();
  } catch (runtime_folder_error const& e) {
    std::fprintf(stderr, "velmora: %s\n", e.what());
    out.exit_code = 1;
    return out;
  }
  out.lock = std::make_unique<instance_lock>(out.folder);
  std::error_code ec;
  // On failure cwd is empty and nothing is thrown; relative arguments then stay relative.
  auto const cwd = std::filesystem::current_path(ec);
  // Made absolute before the claim, since the running instance may have another working directory.
  for (auto const& arg : cmd.items) out.items.push_back(handover_item(arg, cwd));
  switch (claim_or_hand_over(*out.lock, out.items)) {
    case launch_role::handed_over: out.exit_code = 0; break;
    case launch_role::failed:
      std::fprintf(stderr, "velmora: Velmora is already running and did not answer.\n");
      out.exit_code = 1;
      out.handover_failed = true;
      break;
    case launch_role::primary: break;
  }
  return out;
}

}  // namespace velmora
