/*
 * Answers one relayed query call by running the named action and the list against a single JSON
 * object, then turning that object into the reply body. The web-UI handler is reached through the
 * relayed_calls interface, whose implementation here passes full permissions with both calls.
 */
#include "libtorrent-webui/src/remote/relayed_api.hpp"

#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/remote/query_param.hpp"
#include "libtorrent-webui/src/webui/api_reply.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora::remote {
namespace {

class handler_calls final : public relayed_calls {
 public:
  explicit handler_calls(velmora_webui* webui) : webui_(webui) {}
  bool call_action(std::string_view name, nlohmann::json& reply, std::string_view args) override {
    return webui_ != nullptr &&
           webui_->call_action(name, reply, args, &full_permissions::instance());
  }
  void list(nlohmann::json& reply, std::string_view args) override {
    if (webui_ != nullptr) webui_->list(reply, args, &full_permissions::instance());
  }

 private:
  velmora_webui* webui_;
};

// "list" asks for the list when its leading digits make a number above 0.
bool wants_list(std::string_view value) {
  // Leading zeros are skipped and the first other digit decides: "007" and "1x" ask for the list,
  // "0", "0x1" and an empty value do not. No number is built, so a long run of digits cannot
  // overflow.
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    if (c != '0') return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<relayed_calls> webui_calls(velmora_webui* webui) {
  return std::make_shared<handler_calls>(webui);
}

relayed_reply run_relayed_api(relayed_calls& calls, std::string_view query, spdlog::logger& log) {
  relayed_reply out;
  try {
    nlohmann::json reply = nlohmann::json::object();
    reply["build"] = velmora_webui::build_number;
    auto const action = query_param(query, "action");
    // Only the status changes here; a "list" in the same query is still served and a body is still
    // written.
    if (action == "add-file")
      out.status = 501;
    else if (!action.empty())
      calls.call_action(action, reply, query);
    auto const list = query_param(query, "list");
    bool const listed = wants_list(list);
    if (listed) calls.list(reply, query);
    // When both were asked for, the body is written as a list reply, though it holds the action's
    // results too.
    if (listed)
      out.body = api_reply_body(reply, "list", list);
    else
      out.body = api_reply_body(reply, action.empty() ? "" : "action", action);
  } catch (std::exception const& e) {
    log.error("Exception thrown {} ", e.what());
    // Replaces the whole result, so neither a partial body nor an earlier 501 is left.
    out = {500, {}};
  } catch (...) {
    log.error("Exception thrown {} ", "...");
    out = {500, {}};
  }
  return out;
}

}  // namespace velmora::remote
