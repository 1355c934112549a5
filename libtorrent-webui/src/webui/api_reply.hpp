#pragma once
// Writing the JSON reply of the web UI's query API.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

class http_request;

// One member of a reply whose value is already JSON text: the rows of a
// long list, written one row at a time instead of as one document (a full
// list of 10,000 torrents would otherwise be a document of some 300,000
// values and then its text). The reply holds the member's name with any
// placeholder value; the text takes its place, exactly where and as the
// document's own text would have it.
struct json_text_member {
  std::string key;
  std::string text;
};

// The reply as compact JSON (non-ASCII as it is), with member's text as
// the value of its key when given; throws nlohmann::json::exception for
// text that is not valid UTF-8.
std::string api_reply_text(nlohmann::json const& reply, json_text_member const* member = nullptr);

// The body of a query-API reply: api_reply_text(reply), or, when it cannot
// be written (text that is not valid UTF-8), the plain text
// { "message": "exception: <error>" }, and then the program's exception
// hook gets { "api": key, key: value, "exception": error }.
std::string api_reply_body(nlohmann::json const& reply, std::string_view api_key,
                           std::string_view api_value);

// The reply as compact JSON (api_reply_body), or, when it cannot be
// written (text that is not valid UTF-8), the plain text
// { "message": "exception: <error>" } — still with status 200 — and the
// program's exception hook gets { "api": key, key: value, "exception": error }.
// notice: the action name for the "Noxel-Notice" header, already made safe
// for a header line. member: see api_reply_body (its text must be valid
// UTF-8: it is written as given).
void write_api_reply(http_request& req, nlohmann::json const& reply,
                     std::optional<std::string> const& notice, std::string_view api_key,
                     std::string_view api_value, json_text_member const* member = nullptr);

}  // namespace velmora
