#pragma once
// The task handler of the web-UI layer: checks the web UI's input, logs, and
// forwards to the shell's platform services, the analytics reporter and the
// seeding-statistics calculator. It keeps no mutable state and takes no
// lock; its operations run on the calling thread (a server worker, for web
// UI requests).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "core/platform/platform_api.hpp"
#include "core/store/general_store_interface.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"

namespace velmora {

class tevra_stats_calculator;

class save_resume;

class webui_task_handler final : public velmora::external_task_handler {
 public:
  // The notification code of a failed add.
  static constexpr int add_failed_code = 9;

  // platform: the shell's services (not owned; a null one refuses every
  // notification and answers the other tasks with nothing). The general
  // store is part of the core's wiring but not read here. The loggers are
  // "notification_handler", "registration" (handed to the platform's
  // default-handler calls) and "stats-gen"; a null one writes nowhere.
  webui_task_handler(platform_api* platform, general_store_interface& store,
                     velmora::save_resume& resume, std::shared_ptr<tevra_stats_calculator> stats,
                     std::shared_ptr<spdlog::logger> notification_log,
                     std::shared_ptr<spdlog::logger> registration_log,
                     std::shared_ptr<spdlog::logger> stats_log);

  bool post_notification(std::string_view level, std::string_view title, std::string_view message,
                         std::string_view code, std::string_view torrent_hash,
                         std::string_view category, std::string_view label_name,
                         std::string& error) override;
  void notify_add_torrent_error(int code) override;
  bool is_default_handler() override;
  bool make_default_handler() override;
  void restart_for_update() override;
  std::string pick_path(fs_picker_descriptor desc) override;
  std::vector<browser_record> list_directory(std::string_view path, bool folders,
                                             bool files) override;
  std::vector<browser_record> list_volumes() override;
  void on_torrent_removed(lt::torrent_status const& status) override;
  void export_stats(nlohmann::json& out) override;

 private:
  platform_api* platform_;
  velmora::save_resume* resume_;
  std::shared_ptr<tevra_stats_calculator> stats_;
  std::shared_ptr<spdlog::logger> notification_log_;
  std::shared_ptr<spdlog::logger> registration_log_;
  std::shared_ptr<spdlog::logger> stats_log_;
};

}  // namespace velmora
