#pragma once
// Folder-browsing tests: a task handler that hands the actions' platform
// requests to the Linux platform services (as the program's task handler
// does) and records picker and restart requests.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/platformapi.hpp"
#include "libtorrent-webui/src/browse/browser.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"

namespace velmora::test {

class platform_tasks final : public velmora::external_task_handler {
 public:
  bool post_notification(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::string_view, std::string_view, std::string_view,
                         std::string&) override {
    return true;
  }
  void notify_add_torrent_error(int) override {}
  bool is_default_handler() override { return false; }
  bool make_default_handler() override { return false; }
  void restart_for_update() override { ++restarts; }
  std::string pick_path(fs_picker_descriptor desc) override {
    std::lock_guard lock(mutex);
    pickers.push_back(desc);
    return picked;
  }
  std::vector<browser_record> list_directory(std::string_view path, bool folders,
                                             bool files) override {
    return platform.list_directory(std::string(path), folders, files);
  }
  std::vector<browser_record> list_volumes() override { return platform.list_volumes(); }
  void on_torrent_removed(lt::torrent_status const&) override {}
  void export_stats(nlohmann::json&) override {}

  // The platform services with the listings the program installs.
  platformapi platform = [] {
    platformapi p;
    p.set_on_list_directory([](std::string const& path, bool folders, bool files) {
      return velmora::list_directory(path, folders, files);
    });
    p.set_on_list_volumes([] { return velmora::list_volumes(); });
    return p;
  }();
  std::atomic<int> restarts{0};
  std::mutex mutex;  // guards pickers and picked
  std::vector<fs_picker_descriptor> pickers;
  std::string picked;
};

}  // namespace velmora::test
