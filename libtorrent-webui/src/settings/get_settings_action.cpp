// "getsettings": every setting the web UI shows, as rows of
// [name, type, value text, ["access", 89 or 82]], from one engine snapshot.
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include "core/autoload/auto_load.hpp"
#include "core/paths/platform_info.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"
#include "libtorrent-webui/src/settings/own_settings.hpp"
#include "libtorrent-webui/src/settings/settings_rows.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

// A row's access part tells whether this caller may change the setting, not whether they may see
// it: rows refused for writing are still listed. Only the rows under allow_getsettings(-1) are
// held back here for want of a read right.
void velmora_webui::get_settings(nlohmann::json& reply, std::string_view,
                                 permissions_interface const* perms) {
  // Without permissions the reply gets no "settings" key at all, not an empty list.
  if (perms == nullptr) return;
  using velmora::setting_type;
  nlohmann::json rows = nlohmann::json::array();
  auto const add = [&rows](std::string_view name, setting_type type, std::string value,
                           nlohmann::json access) {
    rows.push_back(velmora::setting_row(name, type, std::move(value), std::move(access)));
  };
  auto const access = [](bool may_change) { return velmora::access_code(may_change); };
  // With no store, both readers fall back to the default given at the call, so the row still
  // appears.
  auto const store_int = [this](char const* name, std::int64_t def) {
    return ctx_.settings ? ctx_.settings->get_int(name, def) : def;
  };
  auto const store_str = [this](char const* name, char const* def) {
    return ctx_.settings ? ctx_.settings->get_str(name, def) : std::string(def);
  };

  // The engine rows and the transport row below both read this one copy, so they agree even if a
  // setting changes meanwhile.
  lt::settings_pack const snapshot = ctx_.ses.get_settings();
  velmora::append_engine_rows(rows, snapshot, *perms);

  // Only a stored 1 counts as on here, while the flags further down take any nonzero value.
  // Changing it needs the right to stop torrents, the same check setsetting makes.
  add("torrents_start_stopped", setting_type::boolean,
      velmora::bool_text(store_int("start_paused", 0) == 1), access(perms->allow_stop()));

  if (ctx_.auto_loader != nullptr) {
    bool const may = perms->allow_setsetting(-1);
    // Where the folder really is: a relative one lies in the data folder,
    // which "./autoload" would not tell the user.
    add("dir_autoload", setting_type::string, ctx_.auto_loader->resolved_dir(), access(may));
    // The flag has no value of its own; it is read from the scan interval. Switching it on through
    // setsetting stores 20, which shows as true, and switching it off stores 0.
    add("dir_autoload_flag", setting_type::boolean,
        velmora::bool_text(ctx_.auto_loader->auto_load_interval() != 0), access(may));
  }

  // No value means no row. When written back, the number is read as one bit for each entry of
  // transport_settings, the lowest bit for the first, so the order of that list matters.
  if (auto transport = velmora::transport_disposition(snapshot, *perms))
    add("bt.transp_disposition", setting_type::integer, std::to_string(transport->value),
        access(transport->may_change));

  if (perms->allow_getsettings(-1)) {
    bool const may = perms->allow_setsetting(-1);
    add("dir_active_download", setting_type::string, store_str("save_path", "."), access(may));
    // The port comes from the running session, not from the stored "listen_port", so the two can
    // differ.
    add("bind_port", setting_type::integer,
        std::to_string(static_cast<std::uint16_t>(ctx_.ses.listen_port())), access(may));
  }
  add("gui.default_del_action", setting_type::integer,
      std::to_string(store_int("default_del_action", 0)), access(perms->allow_setsetting(-1)));

  // Null is allowed for; webui.port then shows 0, the same as for a server that is not running.
  request_services const* server = last_services();
  // The program's own settings change only with the settings right.
  bool const may_program = perms->allow_setsetting(-1);
  // The stored key differs from the API name, and setsetting writes the same key. The default is
  // an empty JSON object.
  add("webui.cookie", setting_type::string, store_str("vl_webui_cookie", "{}"),
      access(may_program));
  // The c_str() pointer is needed only during this statement, as store_str returns a string of its
  // own.
  add("language", setting_type::string, store_str("language", preferred_language().c_str()),
      access(may_program));
  add("webui.enable_listen", setting_type::boolean, "true", access(false));
  add("webui.enable_guest", setting_type::boolean, "false", access(false));
  add("webui.port", setting_type::integer, std::to_string(server ? server->bound_port() : 0),
      access(false));
  add("cache.override", setting_type::boolean, "true", access(false));
  add("webui.vlconnect_enable", setting_type::boolean, "false", access(false));
  add("autostart", setting_type::boolean, velmora::bool_text(store_int("autostart", 0) != 0),
      access(may_program));
  // The one row whose access is the letter itself, as the web UI expects.
  add("webvui.add_torrent_new_tab", setting_type::boolean,
      velmora::bool_text(store_int("add_torrent_new_tab", 1) != 0),
      may_program ? nlohmann::json::array({"access", "Y"}) : access(false));
  add("webui.vlconnect_username", setting_type::string, store_str("webui.vlconnect_username", ""),
      access(may_program));
  add("wallet.enable", setting_type::boolean,
      velmora::bool_text(store_int("wallet.enable", 1) != 0), access(may_program));
  // This row and the wallet port show the process's current state rather than stored settings,
  // hence no write access.
  add("wallet.failed", setting_type::boolean, velmora::bool_text(wallet_failed.load()),
      access(false));
  add("wallet.webui_port", setting_type::integer, std::to_string(wallet_webui_port.load()),
      access(false));
  add("gui.show_add_torrent_dialog", setting_type::boolean,
      velmora::bool_text(store_int("gui.show_add_torrent_dialog", 1) != 0), access(may_program));

  // Assigned last, so an exception on the way leaves no half-filled list in the reply.
  reply["settings"] = std::move(rows);
}

}  // namespace velmora
