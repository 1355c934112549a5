#pragma once
// The handler of everything under "/gui": the redirect of the bare path, CORS
// preflights, the web UI's static files (loose resources, then "webui.zip"),
// the session token page, and the query API on "/gui/" — one optional action
// from the action table and an optional torrent list per request, answered
// with one JSON object. The relay client calls call_action and list directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "libtorrent-webui/src/server/http_handler.hpp"
#include "libtorrent-webui/src/webui/web_files.hpp"

class webui_server;

namespace velmora {
class url_adder;
}

namespace libtorrent {

class auth_interface;
class permissions_interface;
class save_settings_interface;
class torrent_history;
class auto_load;
class external_task_handler;
class missing_files_aborter;

class velmora_webui : public http_handler {
 public:
  // The build number every reply of the query API starts with.
  static constexpr int build_number = 10202;

  // Every action has this shape: it adds members to the reply (refusals and
  // failures too, never through the HTTP status). args is the request's
  // whole query string, raw.
  using action_handler = void (velmora_webui::*)(nlohmann::json& reply, std::string_view args,
                                                 permissions_interface const* perms);
  struct action_entry {
    std::string_view name;
    action_handler handler;
  };

  // settings, tasks, auto_loader and history may be null (tasks and
  // auto_loader until they exist); auth null lets everybody in with full
  // rights (libtorrent::no_auth). Everything given must outlive the handler.
  velmora_webui(lt::session& ses, std::shared_ptr<spdlog::logger> log,
                save_settings_interface* settings, external_task_handler* tasks,
                auto_load* auto_loader, torrent_history* history, auth_interface* auth);
  ~velmora_webui() override;
  velmora_webui(velmora_webui const&) = delete;
  velmora_webui& operator=(velmora_webui const&) = delete;

  bool handle_http(velmora::http_request& req) override;

  // The content of one web-UI file; empty when not found.
  std::string load_web_file(std::string_view name);
  // The Content-Type for the name's extension; none for unknown ones.
  static std::optional<std::string_view> mime_type(std::string_view name);

  // Finds the first row named name (exact, case-sensitive) and calls it.
  // False, with nothing called, for a name that is not in the table.
  bool call_action(std::string_view name, nlohmann::json& reply, std::string_view args,
                   permissions_interface const* perms);
  // The torrent list (reply members "torrents"/"torrentp", ...); needs the
  // list right. list_extras runs after it for relayed requests.
  void list(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void list_extras(nlohmann::json& reply, std::string_view args,
                   permissions_interface const* perms);

  // The engine's add parameters of an add with this tag (43 a normal add,
  // 44 an add that waits for the add dialog), without the torrent source.
  lt::add_torrent_params make_add_params(int tag) const;

  // The recorded statuses of the torrents named by the "&hash=" values of
  // args, in order (a hash named twice is selected twice); unknown,
  // malformed and removed ones are left out.
  std::vector<lt::torrent_status> get_selected_torrents(std::string_view args) const;

  // Where the list and "start" learn of torrents the resume store stopped
  // because their files shrank (libtorrent 2.0 offers no way to set a
  // torrent's error from outside). Set once, before the server starts.
  void set_stop_reasons(std::shared_ptr<missing_files_aborter> aborter);

  // Stores the engine's current peer id as 40 lowercase hexadecimal digits.
  void refresh_peer_id();
  std::string peer_id() const;

  // The client's version, and a newer one the update check found.
  void set_version(std::string version);
  void set_new_version(std::string version);
  std::string version() const;
  std::string new_version() const;

  // The web UI counts as running for 2 s after it was last seen (a list
  // request, or the core opening it).
  void mark_ui_active();
  bool is_ui_running() const;

  // The server of the last query-API request; null before the first.
  webui_server* last_server() const { return last_server_.load(); }

  // Adds a torrent from an http(s) URL (downloaded on a thread of its own),
  // a magnet link or a file:// URL (the core's entry points only), with
  // the add tag. A failure is reported like a failed add, with the URL.
  // Returns at once.
  void add_url(std::string const& url, int tag);
  // The loader behind add_url (its limits and the test seam for TLS).
  velmora::url_adder& url_downloads();

  // How "opentorrent-folder" opens a folder: given the program and its
  // arguments (never a shell); true when it started. Tests replace it.
  using process_launcher = std::function<bool(std::vector<std::string> const& argv)>;
  void set_process_launcher(process_launcher launcher);

  // The value of list mode, read by the list and "getfiles".
  std::int32_t list_mode() const { return list_mode_; }

  std::atomic<std::uint16_t> wallet_webui_port{0};
  std::atomic<bool> wallet_failed{false};

 private:
  // The rows of the action table, searched in order.
  static std::span<action_entry const> action_table();

  // The query API of "/gui/?..." and "/gui/token.html".
  void handle_query_api(velmora::http_request& req, bool token_page);
  // The upload of a ".torrent" file ("add-file"). True when it has answered
  // the request itself (refusal or a bad upload); false lets the request go
  // on to the list and the JSON reply.
  bool add_file(velmora::http_request& req, permissions_interface const* perms);

  // --- actions (each with the common shape) ---
  void ping(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  // Creation, magnet links, browsing and restart (creation_browse_actions.cpp).
  void create_torrent(nlohmann::json& reply, std::string_view args,
                      permissions_interface const* perms);
  void magnet_link(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void verify_path(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void show_fs_picker(nlohmann::json& reply, std::string_view args,
                      permissions_interface const* perms);
  void folder_contents(nlohmann::json& reply, std::string_view args,
                       permissions_interface const* perms);
  void available_drives(nlohmann::json& reply, std::string_view args,
                        permissions_interface const* perms);
  void folder_size(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void restart(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  // Torrent actions on the selected torrents.
  void start(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void force_start(nlohmann::json& reply, std::string_view args,
                   permissions_interface const* perms);
  void stop(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void recheck(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void queue_up(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void queue_down(nlohmann::json& reply, std::string_view args,
                  permissions_interface const* perms);
  void queue_top(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void queue_bottom(nlohmann::json& reply, std::string_view args,
                    permissions_interface const* perms);
  void remove(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void remove_data(nlohmann::json& reply, std::string_view args,
                   permissions_interface const* perms);
  // The download folder and its free space.
  void list_dirs(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  // The add dialog's second step: move, recheck, start or pause.
  void commit_torrent(nlohmann::json& reply, std::string_view args,
                      permissions_interface const* perms);
  // The default-handler role for ".torrent" files and "magnet" links.
  void check_registration(nlohmann::json& reply, std::string_view args,
                          permissions_interface const* perms);
  void reregister(nlohmann::json& reply, std::string_view args,
                  permissions_interface const* perms);
  // Settings (settings/).
  void get_settings(nlohmann::json& reply, std::string_view args,
                    permissions_interface const* perms);
  void set_setting(nlohmann::json& reply, std::string_view args,
                   permissions_interface const* perms);
  // A torrent's files, priorities, properties and peers, and its folder
  // (details/).
  void get_files(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void set_priority(nlohmann::json& reply, std::string_view args,
                    permissions_interface const* perms);
  void get_props(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void get_peers(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void open_torrent_folder(nlohmann::json& reply, std::string_view args,
                           permissions_interface const* perms);
  // Version, notifications and adds by URL (addurl/).
  void get_version(nlohmann::json& reply, std::string_view args,
                   permissions_interface const* perms);
  void notify(nlohmann::json& reply, std::string_view args, permissions_interface const* perms);
  void add_url_action(nlohmann::json& reply, std::string_view args,
                      permissions_interface const* perms);

  std::shared_ptr<spdlog::logger> log_;
  lt::session& ses_;
  auto_load* auto_loader_;
  auth_interface* auth_;
  save_settings_interface* settings_;
  external_task_handler* tasks_;
  torrent_history* history_;
  std::int32_t const list_mode_ = 1;

  mutable std::mutex text_mutex_;  // guards peer_id_, version_, new_version_
  std::string peer_id_;
  std::string version_;
  std::string new_version_;

  // Nanoseconds of the steady clock; 0 until the web UI was seen.
  std::atomic<std::int64_t> last_ui_activity_{0};
  std::atomic<webui_server*> last_server_{nullptr};

  velmora::web_files files_;
  std::atomic<std::shared_ptr<missing_files_aborter>> stop_reasons_;

  mutable std::mutex launcher_mutex_;  // guards process_launcher_
  process_launcher process_launcher_;
  // Last: destroyed first, ending downloads whose completions use the
  // members above.
  std::unique_ptr<velmora::url_adder> url_adder_;
};

}  // namespace libtorrent
