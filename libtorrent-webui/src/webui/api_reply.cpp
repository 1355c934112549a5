#include "libtorrent-webui/src/webui/api_reply.hpp"

#include "core/base/exception_hook.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace velmora {

std::string api_reply_body(nlohmann::json const& reply, std::string_view api_key,
                           std::string_view api_value) {
  std::string body;
  std::optional<std::string> failure;
  try {
    body = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (nlohmann::json::exception const& e) {
    failure = e.what();
  } catch (...) {
    failure = "...";
  }
  if (failure) {
    // Joined as plain text: the library's message is not escaped.
    body = "{ \"message\": \"exception: " + *failure + "\" }";
    nlohmann::json event = nlohmann::json::object();
    event["api"] = std::string(api_key);
    event[std::string(api_key)] = std::string(api_value);
    event["exception"] = *failure;
    report_exception_to_hook(event);
  }
  return body;
}

void write_api_reply(http_request& req, nlohmann::json const& reply,
                     std::optional<std::string> const& notice, std::string_view api_key,
                     std::string_view api_value) {
  std::string const body = api_reply_body(reply, api_key, api_value);
  req.write_fmt("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n",
                body.size());
  if (notice) req.write_fmt("Noxel-Notice: unknown action: {}\r\n", *notice);
  add_cors_headers(req);
  req.write("\r\n");
  req.write(body);
}

}  // namespace velmora
