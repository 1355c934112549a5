#pragma once
// What the web-UI layer asks of the host application: user notifications,
// the default-handler role, the update restart, picker panels, folder and
// volume lists; and the two torrent-level facts it reports (a removal, a
// request for the seeding statistics).
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "core/platform/platform_api.hpp"

namespace velmora {

class external_task_handler {
 public:
  virtual ~external_task_handler() = default;

  // Checks and posts a notification from the web UI: level "i", "w" or "e";
  // code a decimal number from 0 to 14. False with the reason in `error`
  // when refused.
  virtual bool post_notification(std::string_view level, std::string_view title,
                                 std::string_view message, std::string_view code,
                                 std::string_view torrent_hash, std::string_view category,
                                 std::string_view label_name, std::string& error) = 0;
  // The standard notification of a failed add, for an engine error value.
  virtual void notify_add_torrent_error(int code) = 0;
  virtual bool is_default_handler() = 0;
  virtual bool make_default_handler() = 0;
  virtual void restart_for_update() = 0;
  // The chosen path, empty when the user cancelled.
  virtual std::string pick_path(fs_picker_descriptor desc) = 0;
  virtual std::vector<browser_record> list_directory(std::string_view path, bool folders,
                                                     bool files) = 0;
  virtual std::vector<browser_record> list_volumes() = 0;
  // Called once per torrent just before the engine removes it.
  virtual void on_torrent_removed(lt::torrent_status const& status) = 0;
  // Fills `out` with the seeding statistics once the stored torrents are
  // loaded; leaves it unchanged before.
  virtual void export_stats(nlohmann::json& out) = 0;
};

}  // namespace velmora
