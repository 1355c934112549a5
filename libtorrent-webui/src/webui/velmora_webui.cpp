#include "libtorrent-webui/src/webui/velmora_webui.hpp"

#include <climits>
#include <cstdlib>
#include <exception>
#include <malloc.h>

#include <fmt/format.h>
#include <libtorrent/session.hpp>

#include "core/engine/engine_adapter.hpp"
#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/auth/no_auth.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/addurl/url_adder.hpp"
#include "libtorrent-webui/src/webui/api_reply.hpp"
#include "libtorrent-webui/src/webui/header_text.hpp"
#include "libtorrent-webui/src/webui/webui_mime.hpp"
#include "net/ascii.hpp"

namespace velmora {
namespace {

constexpr std::string_view gui_prefix = "/gui/";
// Buffer sizes of the query values, counting the C interface's terminating
// zero: an action name has at most 127 characters, a list value at most 9.
constexpr std::size_t action_buffer = 128;
constexpr std::size_t list_buffer = 10;
// A list reply this long gives its memory back to the system when it is sent.
constexpr std::size_t long_list_bytes = 1 << 20;

// The decimal value of the leading digits, as atoi reads them (leading
// white space and a sign allowed), clamped to int.
int leading_int(std::string const& text) {
  long long const v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

webui_context with_default_auth(webui_context core) {
  static no_auth fallback;
  if (core.auth == nullptr) core.auth = &fallback;
  return core;
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

velmora_webui::velmora_webui(webui_context core, std::shared_ptr<spdlog::logger> log)
    : log_(std::move(log)),
      ctx_(with_default_auth(core)),
      url_adder_(std::make_unique<velmora::url_adder>()) {}

velmora_webui::velmora_webui(lt::session& ses, std::shared_ptr<spdlog::logger> log,
                             save_settings_interface* settings, external_task_handler* tasks,
                             auto_load* auto_loader, torrent_history* history, auth_interface* auth)
    : velmora_webui(webui_context{.ses = ses,
                                  .history = history,
                                  .settings = settings,
                                  .tasks = tasks,
                                  .auth = auth,
                                  .auto_loader = auto_loader},
                    std::move(log)) {}

velmora_webui::~velmora_webui() = default;

bool velmora_webui::handle_http(velmora::http_request& req) {
  try {
    std::string_view const uri = req.raw_path();
    auto const query = req.query();
    if (uri == "/gui" || (uri == gui_prefix && !query)) {
      begin_reply(req, "301 Moved Permanently");
      req.write("Content-Length: 0\r\nLocation: /gui/index.html\r\n\r\n");
      return true;
    }
    if (!velmora::net::istarts_with(uri, gui_prefix)) return false;
    if (is_preflight_request(req)) {
      send_preflight_response(req, {"GET", "POST", "PUT", "DELETE"});
      return true;
    }
    if (uri == gui_prefix || uri == "/gui/token.html") {
      handle_query_api(req, uri != gui_prefix);
      return true;
    }

    std::string_view const name = uri.substr(gui_prefix.size());
    if (name.find("..") != std::string_view::npos) {
      begin_reply(req, "400 Invalid Request (Bad Path)");
      req.write("Content-Length: 0\r\nConnection: close\r\n\r\n");
      return true;
    }
    std::string const content = load_web_file(name);
    // A file the web UI does not have is left to the next handler.
    if (content.empty()) return false;
    req.write_fmt("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n", content.size());
    if (auto const type = mime_type(uri)) req.write_fmt("Content-Type: {}\r\n", *type);
    add_cors_headers(req);
    req.write("\r\n");
    req.write(content);
    return true;
  } catch (std::exception const& e) {
    if (log_) log_->error("Exception thrown {} ", e.what());
    throw;
  }
}

void velmora_webui::handle_query_api(velmora::http_request& req, bool token_page) {
  auto const query = req.query();
  nlohmann::json reply = nlohmann::json::object();
  reply["build"] = build_number;

  std::optional<std::string> action;
  bool ping = false;
  if (query) {
    auto v = velmora::get_query_var(*query, "action", action_buffer);
    if (v.found() && !v.value.empty()) {
      action = std::move(v.value);
      if (*action == "ping") {
        reply["reply"] = "pong";
        ping = true;
      }
    }
  }

  permissions_interface const* perms = authenticate_request(req, ctx_.auth);
  if (!perms && !(ping && !token_page)) {
    std::string const page = load_web_file("noauth.html");
    begin_reply(req, "403 Forbidden");
    req.write_fmt("Content-Length: {}\r\n", page.size());
    if (auto const type = mime_type("noauth.html")) req.write_fmt("Content-Type: {}\r\n", *type);
    req.write("\r\n");
    req.write(page);
    return;
  }
  // A ping is answered without credentials and without the token; it then
  // carries nothing but the pong.
  if (!perms) {
    velmora::write_api_reply(req, reply, std::nullopt, "", "");
    return;
  }

  if (token_page) {
    std::string const page = fmt::format(
        "<html><div id='token' style='display:none;'>{}</div></html>", ctx_.auth->token);
    begin_reply(req, "200 OK");
    req.write_fmt("Content-Length: {}\r\nContent-Type: text/html\r\n\r\n{}", page.size(), page);
    return;
  }

  last_services_.store(req.services());

  bool const token_ok = check_token(req, ctx_.auth);
  if (!token_ok && !ping) {
    begin_reply(req, "400 Invalid Request (invalid token)");
    req.write("Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  std::string_view const args = query ? *query : std::string_view();
  bool unknown_action = false;
  if (action && !ping) {
    if (*action == "add-file") {
      if (add_file(req, perms)) return;
    } else if (!call_action(*action, reply, args, perms)) {
      unknown_action = true;
    }
  }

  // A ping without the token gets no list: the token is what keeps other
  // sites' pages from reading the list with the user's stored credentials.
  std::optional<std::string> list_value;
  velmora::json_text_member rows;
  if (query && token_ok) {
    auto v = velmora::get_query_var(*query, "list", list_buffer);
    if (v.found() && leading_int(v.value) >= 1) {
      list_value = std::move(v.value);
      make_list(reply, args, perms, &rows);
    }
  }

  std::optional<std::string> notice;
  if (unknown_action && !list_value) notice = velmora::header_safe_text(*action);
  if (list_value)
    velmora::write_api_reply(req, reply, notice, "list", *list_value,
                             rows.key.empty() ? nullptr : &rows);
  else
    velmora::write_api_reply(req, reply, notice, action ? "action" : "", action ? *action : "");
  // A long list's statuses and text are freed by now, but this thread's
  // malloc arena keeps such memory for itself (each server thread may have
  // its own): lists answered on different threads added up to hundreds of
  // MiB. Handed back after each long list.
  if (rows.text.size() >= long_list_bytes) {
    rows = {};
    ::malloc_trim(0);
  }
}

std::string velmora_webui::load_web_file(std::string_view name) { return files_.load(name); }

std::optional<std::string_view> velmora_webui::mime_type(std::string_view name) {
  return velmora::webui_mime_type(name);
}

void velmora_webui::refresh_peer_id() {
  std::string text = velmora::to_hex(velmora::engine::peer_id(ctx_.ses));
  std::lock_guard lock(text_mutex_);
  peer_id_ = std::move(text);
}

std::string velmora_webui::peer_id() const {
  std::lock_guard lock(text_mutex_);
  return peer_id_;
}

void velmora_webui::set_version(std::string version) {
  std::lock_guard lock(text_mutex_);
  version_ = std::move(version);
}

void velmora_webui::set_new_version(std::string version) {
  std::lock_guard lock(text_mutex_);
  new_version_ = std::move(version);
}

std::string velmora_webui::version() const {
  std::lock_guard lock(text_mutex_);
  return version_;
}

std::string velmora_webui::new_version() const {
  std::lock_guard lock(text_mutex_);
  return new_version_;
}

void velmora_webui::mark_ui_active() { last_ui_activity_.store(steady_now_ns()); }

bool velmora_webui::is_ui_running() const {
  std::int64_t const last = last_ui_activity_.load();
  if (last == 0) return false;
  return steady_now_ns() - last < std::int64_t{2000000000};
}

}  // namespace velmora
