#pragma once
// The handler of everything under "/gui": the redirect of the bare path, CORS
// preflights, the web UI's static files (loose resources, then "webui.zip"),
// the session token page, and the query API on "/gui/" — one optional action
// from the action table and an optional torrent list per request, answered
// with one JSON object. The relay client calls call_action and list directly.
// Threads: requests arrive on the server's worker threads, many at once; the
// setters (version, wallet state, stop reasons) are called from the main
// thread and the engine's network thread. The texts, the launcher and the
// last-seen state are guarded or atomic; the engine is called under no lock
// of this class.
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
#include "libtorrent-webui/src/webui/webui_context.hpp"

namespace velmora {

class request_services;

class url_adder;

class permissions_interface;
class missing_files_aborter;
struct json_text_member;

class velmora_webui : public http_handler {
 public:
  // The build number every reply of the query API starts with.
  static constexpr int build_number = 10202;

  // Every action has this shape: it adds members to the reply (refusals and
  // failures too, never through the HTTP status). args is the request's
  // whole query string, raw; perms the caller's rights.
  using action_fn = void(nlohmann::json& reply, std::string_view args,
                         permissions_interface const* perms);
  using action_handler = action_fn velmora_webui::*;
  struct action_entry {
    std::string_view name;
    action_handler handler;
  };

  // The actions reach the core only through core (see webui_context.hpp
  // for what may be null); everything it names must outlive the handler.
  velmora_webui(webui_context core, std::shared_ptr<spdlog::logger> log);
  // The same, with the context's members one by one.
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
  action_fn list;
  action_fn list_extras;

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

  // What the server of the last query-API request shares with its requests
  // (its stop flag, its port); null before the first.
  request_services* last_services() const { return last_services_.load(); }
  // Names the server before its first request, so that actions called from
  // elsewhere (the relay) heed its stop flag from the start. Main thread,
  // before the server and the relay client start.
  void set_services(request_services* services) { last_services_.store(services); }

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
  // The list as list() makes it; with rows given, the rows of a full list
  // go into it as JSON text instead (their member stays an empty array).
  void make_list(nlohmann::json& reply, std::string_view args, permissions_interface const* perms,
                 json_text_member* rows);
  // The upload of a ".torrent" file ("add-file"). True when it has answered
  // the request itself (refusal or a bad upload); false lets the request go
  // on to the list and the JSON reply.
  bool add_file(velmora::http_request& req, permissions_interface const* perms);

  // --- actions (each with the common shape) ---
  action_fn ping;
  // Creation, magnet links, browsing and restart (creation_browse_actions.cpp).
  action_fn create_torrent;
  action_fn magnet_link;
  action_fn verify_path;
  action_fn show_fs_picker;
  action_fn folder_contents;
  action_fn available_drives;
  action_fn folder_size;
  action_fn restart;
  // Torrent actions on the selected torrents.
  action_fn start;
  action_fn force_start;
  action_fn stop;
  action_fn recheck;
  action_fn queue_up;
  action_fn queue_down;
  action_fn queue_top;
  action_fn queue_bottom;
  action_fn remove;
  action_fn remove_data;
  // The download folder and its free space.
  action_fn list_dirs;
  // The add dialog's second step: move, recheck, start or pause.
  action_fn commit_torrent;
  // The default-handler role for ".torrent" files and "magnet" links.
  action_fn check_registration;
  action_fn reregister;
  // Settings (settings/).
  action_fn get_settings;
  action_fn set_setting;
  // A torrent's files, priorities, properties and peers, and its folder
  // (details/).
  action_fn get_files;
  action_fn set_priority;
  action_fn get_props;
  action_fn get_peers;
  action_fn open_torrent_folder;
  // Version, notifications and adds by URL (addurl/).
  action_fn get_version;
  action_fn notify;
  action_fn add_url_action;

  std::shared_ptr<spdlog::logger> log_;
  // Its auth is never null (velmora::no_auth stands in for none).
  webui_context const ctx_;
  std::int32_t const list_mode_ = 1;

  mutable std::mutex text_mutex_;  // guards peer_id_, version_, new_version_
  std::string peer_id_;
  std::string version_;
  std::string new_version_;

  // Nanoseconds of the steady clock; 0 until the web UI was seen.
  std::atomic<std::int64_t> last_ui_activity_{0};
  std::atomic<request_services*> last_services_{nullptr};

  velmora::web_files files_;
  std::atomic<std::shared_ptr<missing_files_aborter>> stop_reasons_;

  mutable std::mutex launcher_mutex_;  // guards process_launcher_
  process_launcher process_launcher_;
  // Last: destroyed first, ending downloads whose completions use the
  // members above.
  std::unique_ptr<velmora::url_adder> url_adder_;
};

}  // namespace velmora
