#pragma once
// The platform's side of keeping the wallet helper current (see
// update_platform_api): where the installed, staged and running helper live,
// and how a staged helper replaces the installed one.
//
// Places, all below the data folder (one file system, so that every move is
// a rename):
//   installed helper   <data>/helper.app
//   staged helper      <data>/staging/helper.app  (the staging folder is 0700)
//   helper executable  <data>/helper.app/Contents/MacOS/helper, or the file
//                      VELMORA_WALLET_HELPER names (a development helper that
//                      is run in place and never replaced)
// A staged helper only ever appears there by a rename of a checked tree (the
// helper updater), so the install never sees a partial one.
//
// No state beyond the places; every operation may run on any thread.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "telemetry/update/update_interface.hpp"

namespace velmora {

struct helper_places {
  std::string installed;  // the bundle folder
  std::string staged;     // the bundle folder
  std::string executable;
};

// The places of the current configuration (the data folder is created).
helper_places current_helper_places();

// The staging folder "<data>/staging", created 0700 when missing; "" when it
// cannot be made or is not a private folder of this user (a symlink, another
// owner, other people's access).
std::string helper_staging_folder();

// The pid of the first process (lowest pid) whose command name is `name`
// and whose parent is `parent_pid`, read from `<proc_root>/<pid>/stat`; -1
// when there is none or the table cannot be read.
pid_t find_process_by_name(pid_t parent_pid, std::string_view name = "helper",
                           std::string const& proc_root = "/proc");

class update_platform final : public update_platform_api {
 public:
  // log: the system log (stderr) when null. places: the configured ones
  // when null, looked up at each call.
  explicit update_platform(std::shared_ptr<spdlog::logger> log = nullptr,
                           std::shared_ptr<helper_places const> places = nullptr);

  std::string file_version(std::string const& path) override;
  bool verify_download(std::string const& path, spdlog::logger& log) override;
  bool helper_update_staged() override;
  bool install_staged_helper() override;
  std::string helper_executable_path() override;

  // Stops a running helper child (SIGTERM, no wait) and puts the staged
  // bundle in place: exchanged with an installed bundle in one rename (the
  // old tree is then removed), else moved there. A staged place that is not
  // a real folder is left alone and gives false.
  bool replace_helper_app();

 private:
  helper_places places() const;

  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<helper_places const> places_;
};

// The program's one object, made on first use.
update_platform& program_update_platform();

}  // namespace velmora
