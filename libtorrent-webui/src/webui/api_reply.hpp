#pragma once
// Writing the JSON reply of the web UI's query API.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

class http_request;

// The body of a query-API reply: the reply as compact JSON (non-ASCII as it
// is), or, when it cannot be written (text that is not valid UTF-8), the
// plain text { "message": "exception: <error>" }, and then the program's
// exception hook gets { "api": key, key: value, "exception": error }.
std::string api_reply_body(nlohmann::json const& reply, std::string_view api_key,
                           std::string_view api_value);

// Writes the reply with api_reply_body(); a reply that cannot be written
// as JSON still gets status 200.
// notice: the action name for the "Noxel-Notice" header, already made safe
// for a header line.
void write_api_reply(http_request& req, nlohmann::json const& reply,
                     std::optional<std::string> const& notice, std::string_view api_key,
                     std::string_view api_value);

}  // namespace velmora
