#pragma once
// The usual request for callers whose wire format is not fixed.
#include <string>
#include <string_view>

#include "net/http_message.hpp"

namespace velmora::net {

// "Host", then `extra` in its order, then "Content-Length" (when there is a
// body, or for POST, PUT and PATCH even without one), then "Connection: close".
request make_request(std::string_view method, url where, std::string body = {},
                     header_list extra = {});

}  // namespace velmora::net
