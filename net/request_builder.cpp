/*
 * Builds a request by value and moves the caller's strings into it.
 */
#include "net/request_builder.hpp"

#include <utility>

namespace velmora::net {

request make_request(std::string_view method, url where, std::string body, header_list extra) {
  request r;
  r.method = std::string(method);
  r.headers.reserve(extra.size() + 3);
  // The authority is read here and the body size below, before `where` and `body` are moved from
  // at the end.
  r.headers.push_back({"Host", where.authority()});
  for (auto& h : extra) r.headers.push_back(std::move(h));
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    r.headers.push_back({"Content-Length", std::to_string(body.size())});
  r.headers.push_back({"Connection", "close"});
  r.where = std::move(where);
  r.body = std::move(body);
  return r;
}

}  // namespace velmora::net
