#pragma once
// Which handler a request relayed over the attached connection goes to. The
// target splits at its first "?" into path and query; neither is decoded.
// Pure; any thread.
#include <string>
#include <string_view>

namespace velmora::remote {

enum class relayed_route {
  keepalive,    // "/gui/keepalive", any query
  srp_begin,    // "/gui/srp/" with "user"
  srp_public,   // "/gui/srp/" with "pub" (value: its text)
  srp_verify,   // "/gui/srp/" with "verify" (value: its text)
  srp_missing,  // "/gui/srp/" with a query that names none of the three: 400
  session,      // any other "/gui/..." (and "/gui/srp/" without a query)
  not_found,    // anything else: 404
};

struct routed_request {
  relayed_route route = relayed_route::not_found;
  std::string path;
  std::string query;
  std::string value;  // srp_public and srp_verify
};

routed_request route_relayed(std::string_view target);

}  // namespace velmora::remote
