#pragma once
// Writing the JSON reply of the web UI's query API.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

class http_request;

// The reply as compact JSON (non-ASCII as it is), or, when it cannot be
// written (text that is not valid UTF-8), the plain text
// { "message": "exception: <error>" } — still with status 200 — and the
// program's exception hook gets { "api": key, key: value, "exception": error }.
// notice: the action name for the "Noxel-Notice" header, already made safe
// for a header line.
void write_api_reply(http_request& req, nlohmann::json const& reply,
                     std::optional<std::string> const& notice, std::string_view api_key,
                     std::string_view api_value);

}  // namespace velmora
