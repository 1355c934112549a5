#pragma once
// Requests and responses of the outbound HTTP client. Header lists keep the
// order in which they are given or received.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.hpp"

namespace velmora::net {

struct header_field {
  std::string name;
  std::string value;
  friend bool operator==(header_field const&, header_field const&) = default;
};
using header_list = std::vector<header_field>;

// The first header named `name` (case-insensitive), if any.
std::optional<std::string_view> find_header(header_list const& headers, std::string_view name);

// A request as it goes on the wire: "<method> <where.target> HTTP/1.1", then
// `headers` exactly in this order as "name: value", an empty line and `body`.
// The client adds nothing: a Host header, Content-Length and the like are the
// caller's (see make_request for the usual set). On a redirect the client
// rewrites the value of a Host header in place and, when the origin changes,
// drops Authorization, Proxy-Authorization and Cookie.
struct request {
  std::string method = "GET";
  url where;
  header_list headers;
  std::string body;
};

struct response_head {
  unsigned version = 11;  // 10 or 11
  unsigned status = 0;
  std::string reason;
  header_list headers;  // as received, in order

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct response {
  response_head head;
  std::string body;        // empty when the body went to a streaming callback
  url final_url;           // where the response came from, after redirects
  unsigned redirects = 0;  // redirects followed
};

}  // namespace velmora::net
