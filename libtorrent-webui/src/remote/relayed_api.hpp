#pragma once
// One relayed query-API call: the reply starts with "build", then the
// action of the query string's "action" ("add-file" is refused with 501;
// an unknown name changes nothing), then the list when "list" starts with a
// number above 0; the reply is written as the local API writes it. Runs on
// the relay worker (see relay_worker.hpp), one call at a time.
//
// An exception of an action, the list or the writing gives status 500 and
// an empty body, logged as "Exception thrown {} "; a reply that is not
// valid UTF-8 is answered as the local API answers it (status 200).
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

namespace velmora {

class velmora_webui;

namespace remote {

// What a relayed call reaches, with every right: the web-UI handler's
// actions and list. Called from the relay worker only.
class relayed_calls {
 public:
  virtual ~relayed_calls() = default;
  // False when no action has that name.
  virtual bool call_action(std::string_view name, nlohmann::json& reply, std::string_view args) = 0;
  virtual void list(nlohmann::json& reply, std::string_view args) = 0;
};

// The handler's calls with full permissions; with a null handler nothing
// runs (a relay client without a web UI, in tests).
std::shared_ptr<relayed_calls> webui_calls(velmora_webui* webui);

struct relayed_reply {
  unsigned status = 200;
  std::string body;
};

relayed_reply run_relayed_api(relayed_calls& calls, std::string_view query, spdlog::logger& log);

}  // namespace remote
}  // namespace velmora
