/*
 * Sorts a relayed request target into a route by its path and, under "/gui/srp/", by which
 * parameter the query carries. The result owns copies of path and query, so it does not depend on
 * the target's buffer.
 */
#include "libtorrent-webui/src/remote/relayed_route.hpp"

#include "libtorrent-webui/src/remote/query_param.hpp"

namespace velmora::remote {

routed_request route_relayed(std::string_view target) {
  routed_request r;
  auto const q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));

  if (r.path == "/gui/keepalive") {
    r.route = relayed_route::keepalive;
  } else if (r.path == "/gui/srp/" && !r.query.empty()) {
    // The order decides when several are present: "user" wins over "pub", and "pub" over "verify".
    // An empty parameter counts as absent.
    if (!query_param(r.query, "user").empty()) {
      r.route = relayed_route::srp_begin;
    } else if (r.value = query_param(r.query, "pub"); !r.value.empty()) {
      r.route = relayed_route::srp_public;
    } else if (r.value = query_param(r.query, "verify"); !r.value.empty()) {
      r.route = relayed_route::srp_verify;
    } else {
      r.route = relayed_route::srp_missing;
    }
  } else if (r.path.starts_with("/gui/")) {
    r.route = relayed_route::session;
  }
  return r;
}

}  // namespace velmora::remote
