// "getversion" and "notify": the client's version report, and notifications
// the web UI asks the platform to show.
#include <array>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/version.hpp>

#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {
namespace {

// Room for 299 characters, as the web UI's notifications always had.
constexpr std::size_t notify_buffer = 300;

// One argument of a notification: its query name and whether the request fails without it.
struct notify_variable {
  char const* name;
  bool required;
};
// The order matters: notify stores a value at its row's index and passes values[0] to values[6] to
// post_notification in that order, so a row moved or inserted here must be matched there.
constexpr std::array<notify_variable, 7> notify_variables{{
    {"l", true},    // level
    {"ti", true},   // title
    {"m", true},    // message
    {"c", true},    // code
    {"th", false},  // torrent hash
    {"ca", false},  // category
    {"ln", false},  // label name
}};

}  // namespace

void velmora_webui::get_version(nlohmann::json& reply, std::string_view,
                                permissions_interface const*) {
  nlohmann::json v = nlohmann::json::object();
  // The revision of the engine actually linked (libtorrent 2.0's).
  v["engine_version"] = LIBTORRENT_REVISION;
  v["major_version"] = 1;
  v["minor_version"] = 2;
  v["vlweb_version"] = version();
  v["peer_id"] = peer_id();
  v["user_agent"] = ctx_.ses.get_settings().get_str(lt::settings_pack::user_agent);
  v["product_code"] = "server";
  // The key is present only when new_version() is not empty, so a reader of the reply must allow
  // for its absence.
  if (std::string newer = new_version(); !newer.empty()) v["new_version"] = std::move(newer);
  reply["version"] = std::move(v);
}

void velmora_webui::notify(nlohmann::json& reply, std::string_view args,
                           permissions_interface const*) {
  // A reference into reply, so what is written to out below, failure or success, is already part
  // of the answer.
  nlohmann::json& out = reply["notification"];
  out = nlohmann::json::object();

  std::array<std::string, notify_variables.size()> values;
  std::string error;
  // The first error ends the loop: with both ti and m absent, only ti is reported. The breaks
  // below leave just the switch.
  for (std::size_t i = 0; i < notify_variables.size() && error.empty(); ++i) {
    auto const& var = notify_variables[i];
    auto v = velmora::get_query_var(args, var.name, notify_buffer);
    switch (v.status) {
      case velmora::query_var::state::found: values[i] = std::move(v.value); break;
      case velmora::query_var::state::absent:
        // An absent optional value stays an empty string; one that is too long still fails the
        // request.
        if (!var.required) break;
        error = std::string("Can't find required parameter '") + var.name + "'";
        if (log_) log_->debug("Can't find required parameter '{}'", var.name);
        break;
      case velmora::query_var::state::too_long:
        error = std::string("Parameter '") + var.name + "' value is too long";
        if (log_) log_->debug("Parameter '{}' value is too long", var.name);
        break;
    }
  }
  // Tested after the arguments, so a bad request is reported as such even without a task handler;
  // it also keeps a null pointer from the call below.
  if (error.empty() && ctx_.tasks == nullptr) error = "Notifications are not available";
  if (!error.empty()) {
    out["result"] = "failure";
    out["message"] = error;
    return;
  }
  std::string text;
  bool const posted = ctx_.tasks->post_notification(values[0], values[1], values[2], values[3],
                                                    values[4], values[5], values[6], text);
  out["result"] = posted ? "success" : "failure";
  out["message"] = text;
}

}  // namespace velmora
