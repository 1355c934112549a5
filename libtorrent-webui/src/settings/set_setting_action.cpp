// "setsetting": any number of "&s=<name>&v=<value>" pairs. Engine changes are
// collected in one pack that is applied at the end, always; program settings
// go to the store at once, and the store is written at the end, always. An
// engine integer outside the range libtorrent handles safely is refused
// (message 4 names it).
#include <algorithm>
#include <cstdio>
#include <iterator>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <spdlog/logger.h>

#include "core/autoload/auto_load.hpp"
#include "core/base/config.hpp"
#include "core/engine/setting_ranges.hpp"
#include "core/settings/protected_secret.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/settings/engine_pack.hpp"
#include "libtorrent-webui/src/settings/own_settings.hpp"
#include "libtorrent-webui/src/settings/setsetting_pairs.hpp"
#include "libtorrent-webui/src/settings/settings_rows.hpp"
#include "libtorrent-webui/src/webui/action_args.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {
namespace {

// The store's names of the program's own on/off settings.
struct free_setting {
  std::string_view api_name;
  char const* store_key;
};
constexpr free_setting free_flags[] = {
    {"autostart", "autostart"},
    {"webvui.add_torrent_new_tab", "add_torrent_new_tab"},
    {"wallet.enable", "wallet.enable"},
    {"gui.show_add_torrent_dialog", "gui.show_add_torrent_dialog"},
};

// An auto-load scan every 20 s when switched on.
constexpr std::int32_t autoload_interval_on = 20;

void add_message(nlohmann::json& reply, int code) { reply["messages"].push_back({{"code", code}}); }

// Whether value is safe for the engine's integer setting at index. When not,
// the reply gets message 4 with the name as written and the range (none for
// a setting without one), and the log a line.
bool accept_engine_int(nlohmann::json& reply, spdlog::logger* log, std::string_view name, int index,
                       std::int64_t value) {
  auto const range = velmora::engine::safe_range(index);
  if (range && range->holds(value)) return true;
  nlohmann::json message = {{"code", 4}, {"name", velmora::printable(name)}};
  if (range) {
    message["min"] = range->min;
    message["max"] = range->max;
  }
  reply["messages"].push_back(std::move(message));
  if (log != nullptr) {
    if (range)
      log->warn("setsetting: {} refused: {} is outside {} to {}", velmora::printable(name), value,
                range->min, range->max);
    else
      log->warn("setsetting: {} refused: no safe range known", velmora::printable(name));
  }
  return false;
}

}  // namespace

void velmora_webui::set_setting(nlohmann::json& reply, std::string_view args,
                                permissions_interface const* perms) {
  if (perms == nullptr) return;
  lt::settings_pack pack;
  bool const loopback = velmora::current_config().loopback;

  for (auto const& pair : velmora::parse_setting_pairs(args)) {
    if (!pair.value) continue;  // a value that does not decode
    std::string const& name = pair.name;
    std::string const& value = *pair.value;
    bool const b = setting_value_to_bool(value);
    auto const n = [&] { return velmora::leading_number(value); };
    bool const may_program = perms->allow_setsetting(-1);

    // Every program setting needs the settings right: the web UI's cookie
    // and the language are shared by all accounts, the flags change how
    // the program starts, adds and runs its wallet.
    if (name == "webui.cookie") {
      if (!may_program) continue;
      if (ctx_.settings) ctx_.settings->set_str("vl_webui_cookie", value);
    } else if (auto const* f = std::find_if(std::begin(free_flags), std::end(free_flags),
                                            [&](auto const& x) { return x.api_name == name; });
               f != std::end(free_flags)) {
      if (!may_program) continue;
      if (ctx_.settings) ctx_.settings->set_int(f->store_key, b ? 1 : 0);
    } else if (name == "bind_port") {
      if (!may_program) continue;
      auto const port = velmora::valid_port(n());
      if (!port) continue;  // not a port the engine could listen on
      velmora::set_listen_port(pack, *port, loopback);
      if (ctx_.settings) ctx_.settings->set_int("listen_port", *port);
    } else if (name == "bt.transp_disposition") {
      bool allowed = true;
      for (int index : velmora::transport_settings)
        allowed = allowed && perms->allow_setsetting(index);
      if (!allowed) continue;
      std::int64_t const bits = n();
      int bit = 1;
      for (int index : velmora::transport_settings) {
        pack.set_bool(index, (bits & bit) != 0);
        bit <<= 1;
      }
    } else if (auto const* own = velmora::own_setting_by_name(name)) {
      if (!perms->allow_setsetting(own->index)) continue;
      if ((own->index & lt::settings_pack::type_mask) == lt::settings_pack::bool_type_base) {
        pack.set_bool(own->index, b);
      } else {
        int const v = velmora::engine_value(own, n());
        if (!accept_engine_int(reply, log_.get(), name, own->index, v)) continue;
        pack.set_int(own->index, v);
      }
    } else if (name == "torrents_start_stopped") {
      if (!perms->allow_stop()) continue;
      if (ctx_.settings) ctx_.settings->set_int("start_paused", b ? 1 : 0);
    } else if (ctx_.auto_loader != nullptr && name == "dir_autoload") {
      if (!may_program) continue;
      ctx_.auto_loader->set_auto_load_dir(value);
    } else if (ctx_.auto_loader != nullptr && name == "dir_autoload_flag") {
      if (!may_program) continue;
      ctx_.auto_loader->set_auto_load_interval(b ? autoload_interval_on : 0);
    } else if (name == "dir_active_download") {
      if (!may_program) continue;
      if (is_folder_writable(value)) {
        if (ctx_.settings) ctx_.settings->set_str("save_path", value);
      } else {
        add_message(reply, 2);
      }
    } else if (name == "gui.default_del_action") {
      if (!may_program) continue;
      if (ctx_.settings)
        ctx_.settings->set_int("default_del_action", velmora::leading_int32(value));
    } else if (name == "language") {
      if (!may_program) continue;
      if (value.find_first_of("\\/") != std::string::npos) {
        add_message(reply, 3);
        continue;
      }
      if (ctx_.settings) ctx_.settings->set_str("language", value);
    } else if (name == "webui.vlconnect_username") {
      if (!may_program) continue;
      if (ctx_.settings) ctx_.settings->set_str("webui.vlconnect_username", value);
    } else if (name == velmora::protected_setting_name) {
      if (!may_program) continue;
      // The store keeps this one in protected storage, never in its file.
      if (ctx_.settings) ctx_.settings->set_str(velmora::protected_setting_name.data(), value);
    } else {
      int const index = lt::setting_by_name(name);
      if (index < 0) {
        std::fprintf(stderr, "unknown setting: %s\n", velmora::printable(name).c_str());
        continue;
      }
      if (!perms->allow_setsetting(index)) continue;
      if ((index & lt::settings_pack::type_mask) == lt::settings_pack::int_type_base &&
          !accept_engine_int(reply, log_.get(), name, index, velmora::leading_int32(value)))
        continue;
      velmora::set_engine_value(pack, index, value, b);
    }
  }

  if (loopback) velmora::keep_on_loopback(pack);
  ctx_.ses.apply_settings(std::move(pack));
  if (ctx_.settings) {
    std::error_code ec;
    ctx_.settings->save(ec);  // its outcome is not the request's
  }
}

}  // namespace velmora
