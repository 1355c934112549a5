// Adding a torrent by URL: the "add-url" action and the core's add_url.
// Magnet links go straight to the engine; http(s) and file:// URLs are
// loaded by the url_adder first (libtorrent 2.0 loads neither itself).
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/addurl/url_adder.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"
#include "libtorrent-webui/src/webui/action_args.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "net/url.hpp"

namespace velmora {
namespace {

// A failed add that never reached the engine: the history keeps the URL for
// the list's failed-add message (which every account sees, so without its
// user information) and the user gets the failed-add notification. The URL
// is not logged: it may carry credentials in its query too.
void report_failed_add(lt::error_code const& ec, std::string const& url, torrent_history* history,
                       external_task_handler* tasks, spdlog::logger* log) {
  if (log) log->info("Add by URL failed: {}", ec.message());
  if (history) history->add_message(ec, velmora::net::without_userinfo(url));
  if (tasks) tasks->notify_add_torrent_error(ec.value());
}

}  // namespace

void velmora_webui::add_url(std::string const& url, int tag) {
  switch (velmora::source_of(url)) {
    case velmora::url_source::magnet: {
      lt::add_torrent_params params = make_add_params(tag);
      lt::error_code ec;
      lt::parse_magnet_uri(url, params, ec);
      if (ec) {
        report_failed_add(ec, url, ctx_.history, ctx_.tasks, log_.get());
        return;
      }
      std::string const hash = velmora::torrent_key_hex(params.info_hashes);
      ctx_.ses.async_add_torrent(std::move(params));
      if (log_) log_->info("Added torrent {}", hash);
      return;
    }
    case velmora::url_source::http:
    case velmora::url_source::file: {
      // The parameters are made now: the settings of the moment of the add
      // count, not those of the moment the download ends.
      lt::add_torrent_params params = make_add_params(tag);
      url_adder_->load(url,
                       [this, url, params = std::move(params)](
                           lt::error_code const& ec, std::shared_ptr<lt::torrent_info> ti) mutable {
                         // Runs on the adder's thread: nothing may escape.
                         try {
                           if (ec || !ti) {
                             report_failed_add(ec ? ec : lt::errors::torrent_invalid_name, url,
                                               ctx_.history, ctx_.tasks, log_.get());
                             return;
                           }
                           std::string const hash = velmora::torrent_key_hex(ti->info_hashes());
                           params.ti = std::move(ti);
                           ctx_.ses.async_add_torrent(std::move(params));
                           if (log_) log_->info("Added torrent {}", hash);
                         } catch (std::exception const& e) {
                           if (log_) log_->error("Add by URL failed: {}", e.what());
                         } catch (...) {
                         }
                       });
      return;
    }
    case velmora::url_source::other:
      report_failed_add(lt::errors::unsupported_url_protocol, url, ctx_.history, ctx_.tasks,
                        log_.get());
      return;
  }
}

void velmora_webui::add_url_action(nlohmann::json&, std::string_view args,
                                   permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_add()) return;
  auto const values = parse_query_args(args);
  auto it = values.find("url");
  if (it == values.end()) it = values.find("s");
  if (it == values.end()) return;
  std::string const& url = it->second;

  int tag = velmora::normal_add_value;
  if (ctx_.settings == nullptr || ctx_.settings->get_int("gui.show_add_torrent_dialog", 1) != 0) {
    auto const quiet = values.find("quiet");
    bool const is_quiet = quiet != values.end() && !quiet->second.empty() &&
                          (quiet->second.front() == 't' || quiet->second.front() == 'T');
    tag = is_quiet ? velmora::normal_add_value : velmora::dialog_add_value;
  }

  // A browser page may only name torrents on the web or magnet links, never
  // a file of this machine.
  auto const source = velmora::source_of(url);
  if (source != velmora::url_source::http && source != velmora::url_source::magnet) {
    report_failed_add(lt::errors::unsupported_url_protocol, url, ctx_.history, ctx_.tasks,
                      log_.get());
    return;
  }
  add_url(url, tag);
}

velmora::url_adder& velmora_webui::url_downloads() { return *url_adder_; }

}  // namespace velmora
